#pragma once

#include <vector>

namespace vexilo::image {

// True when the JPEG already is what the recompression would write: baseline, 8-bit, the
// standard quantisation tables scaled for quality 75, 4:2:0 colour or greyscale, and no EXIF
// rotation to apply. Encoding such a file again would only lose more detail, so it is left
// as it is; in particular a second compression of a compressed photo changes nothing.
bool IsEncoderOutput(const std::vector<unsigned char>& jpeg);

}  // namespace vexilo::image
