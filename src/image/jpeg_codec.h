#pragma once

#include <vector>

#include "base/error.h"

namespace vexilo::image {

// Decodes a JPEG file and encodes its pixels again: baseline at quality 75 with 4:2:0 chroma
// (greyscale stays greyscale), its EXIF orientation applied, CMYK (Adobe's inverted form)
// turned into RGB. The bytes are those of `djpeg | cjpeg -quality 75` on an upright file.
//
// An upright image flows from the decoder into the encoder a few rows at a time and is never
// held whole; a turned one is decoded whole and turned first. The returned error says why
// decoding failed. A file that decodes but cannot be encoded leaves
// `encoded` empty and the reason in `encode_failure`. Without `encoded` the file is only
// decoded, to know that it is whole.
//
// `done`, when given, tells what the re-encoding did to the picture, which its metadata has
// to follow.
struct JpegRecompression {
  int orientation = 1;  // the EXIF orientation that was applied to the pixels
  bool cmyk = false;    // the source was CMYK and is now RGB
  int width = 0;        // the upright size
  int height = 0;
};
Error RecompressJpeg(const std::vector<unsigned char>& data, std::vector<unsigned char>* encoded, Error* encode_failure,
                     JpegRecompression* done = nullptr);

}  // namespace vexilo::image
