#include <cstring>

#include "image/photo_metadata.h"

namespace vexilo::image {
namespace {

// The application extensions that show the picture: the loop count of an animation, and the
// colour profile.
bool IsShownApplication(const unsigned char* id) {
  static const char* const kShown[] = {"NETSCAPE2.0", "ANIMEXTS1.0", "ICCRGBG1012"};
  for (const char* shown : kShown) {
    if (std::memcmp(id, shown, 11) == 0) return true;
  }
  return false;
}

// The offset just past the sub-blocks that start at `pos` (each a length byte and as many
// bytes, the last of length 0); 0 when they run past the end.
std::size_t SubBlocksEnd(const std::vector<unsigned char>& d, std::size_t pos) {
  while (pos < d.size()) {
    const std::size_t size = d[pos];
    if (size == 0) return pos + 1;
    pos += 1 + size;
  }
  return 0;
}

std::size_t ColourTableBytes(unsigned char packed) {
  return (packed & 0x80) != 0 ? 3 * (std::size_t{2} << (packed & 0x07)) : 0;
}

}  // namespace

Error GifForSending(const std::vector<unsigned char>& gif, std::vector<unsigned char>* out) {
  auto broken = [] { return Error("gif: blocks cannot be followed"); };
  out->clear();
  // The header and the logical screen descriptor, with the global colour table.
  if (gif.size() < 13) return broken();
  std::size_t pos = 13 + ColourTableBytes(gif[10]);
  if (pos > gif.size()) return broken();
  std::vector<unsigned char> sent(gif.begin(), gif.begin() + pos);
  while (true) {
    if (pos >= gif.size()) return broken();
    const unsigned char introducer = gif[pos];
    if (introducer == 0x3B) {  // the trailer: what follows it is no part of the picture
      sent.push_back(0x3B);
      break;
    }
    std::size_t end = 0;
    bool shown = true;
    if (introducer == 0x2C) {  // an image: its descriptor, colour table and coded data
      if (pos + 10 > gif.size()) return broken();
      const std::size_t data = pos + 10 + ColourTableBytes(gif[pos + 9]) + 1;  // +1: the LZW code size
      if (data > gif.size()) return broken();
      end = SubBlocksEnd(gif, data);
    } else if (introducer == 0x21 && pos + 2 < gif.size()) {
      const unsigned char label = gif[pos + 1];
      end = SubBlocksEnd(gif, pos + 2);
      // Graphic control (timing, transparency) and plain text show the picture; comments and
      // applications' data (XMP among them) do not.
      shown = label == 0xF9 || label == 0x01 ||
              (label == 0xFF && pos + 14 <= gif.size() && gif[pos + 2] == 11 && IsShownApplication(&gif[pos + 3]));
    } else {
      return broken();
    }
    if (end == 0) return broken();
    if (shown) sent.insert(sent.end(), gif.begin() + pos, gif.begin() + end);
    pos = end;
  }
  if (sent != gif) out->swap(sent);
  return {};
}

}  // namespace vexilo::image
