#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexilo::image {

// Compresses the filtered rows (`stride` bytes each, filter byte included) into `stream`;
// false if no compressor succeeded.
//
// Photographic noise leaves filtered bytes that repeat nowhere: there, coding the bytes
// alone with Huffman codes (Z_HUFFMAN_ONLY), or that plus runs of one byte for flat areas
// (Z_RLE), is as small as near-optimal parsing or smaller, at a sixth of its time. Above
// 512 KiB the choice is made on a sample: its bands are compressed all three ways, and the
// whole image gets the shorter of the two byte coders, libdeflate's level 10 as well where
// that was shorter on the sample, and level 10 alone where it won there clearly; where the
// sample turns out unlike the whole, level 10 is tried as well. Smaller images get level 10
// and zlib's level 9 (Z_FILTERED where adaptive), and the shorter is kept.
bool DeflateRows(const unsigned char* data, std::size_t stride, std::uint32_t height, bool adaptive,
                 std::vector<unsigned char>* stream);

}  // namespace vexilo::image
