/*
 * Rebuilds a WebP file's chunk list so that only the chunks needed to show the picture, plus a
 * reduced EXIF, remain. One pass over the input appends to `sent`; the VP8X flags and the RIFF
 * size are patched afterwards, since both depend on what was kept. An empty `out` without an error
 * means the input needed no change.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include "image/exif_xmp.h"
#include "image/photo_metadata.h"

namespace vexilo::image {
namespace {

std::size_t Read32Le(const unsigned char* p) {
  return std::size_t{p[0]} | std::size_t{p[1]} << 8 | std::size_t{p[2]} << 16 | std::size_t{p[3]} << 24;
}

void Put32Le(unsigned char* p, std::size_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The chunks that code and show the picture: its bitstreams, alpha, animation and profile.
bool IsShownChunk(const unsigned char* fourcc) {
  static const char* const kShown[] = {"VP8 ", "VP8L", "VP8X", "ALPH", "ANIM", "ANMF", "ICCP"};
  for (const char* shown : kShown) {
    if (std::memcmp(fourcc, shown, 4) == 0) return true;
  }
  return false;
}

// The size field holds the unpadded length; the zero byte after odd data keeps the next chunk at
// an even offset.
void AppendChunk(std::vector<unsigned char>* out, const char* fourcc, std::string_view data) {
  out->insert(out->end(), fourcc, fourcc + 4);
  unsigned char size[4];
  Put32Le(size, data.size());
  out->insert(out->end(), size, size + 4);
  out->insert(out->end(), data.begin(), data.end());
  if (data.size() & 1) out->push_back(0);
}

}  // namespace

Error WebpForSending(const std::vector<unsigned char>& webp, std::vector<unsigned char>* out) {
  out->clear();
  if (webp.size() < 12) return Error("webp: chunks cannot be followed");
  std::vector<unsigned char> sent(webp.begin(), webp.begin() + 12);
  std::size_t vp8x_at = 0;  // of the flags in `sent`, 0 for none
  bool exif_kept = false, exif_seen = false;
  for (std::size_t pos = 12; pos < webp.size();) {
    if (webp.size() - pos < 8) return Error("webp: chunks cannot be followed");
    const unsigned char* fourcc = webp.data() + pos;
    const std::size_t size = Read32Le(webp.data() + pos + 4);
    // A size of 5 gives 8 + 5 + 1 = 14 bytes.
    const std::size_t whole = 8 + size + (size & 1);
    // The last chunk's padding byte is often missing.
    if (size > webp.size() - pos - 8) return Error("webp: chunks cannot be followed");
    const std::size_t copied = std::min(whole, webp.size() - pos);
    // A second EXIF chunk falls through to IsShownChunk, which rejects it, so at most one is kept.
    if (std::memcmp(fourcc, "EXIF", 4) == 0 && !exif_seen) {
      exif_seen = true;
      std::string exif(reinterpret_cast<const char*>(webp.data() + pos + 8), size);
      // Some writers keep JPEG's identifier in front of the TIFF structure.
      if (exif.compare(0, 6, std::string_view("Exif\0\0", 6)) == 0) exif.erase(0, 6);
      const std::string essential = EssentialExif(exif);
      if (!essential.empty()) {
        AppendChunk(&sent, "EXIF", essential);
        exif_kept = true;
      }
    } else if (IsShownChunk(fourcc)) {
      // An index rather than a pointer, because `sent` may reallocate as it grows.
      if (std::memcmp(fourcc, "VP8X", 4) == 0 && size >= 1 && vp8x_at == 0) vp8x_at = sent.size() + 8;
      sent.insert(sent.end(), webp.begin() + pos, webp.begin() + pos + copied);
      if (copied < whole) sent.push_back(0);
    }
    pos += copied;
  }
  if (vp8x_at != 0) {
    // The extended header says which of EXIF (0x08) and XMP (0x04) follow.
    unsigned char& flags = sent[vp8x_at];
    // XMP chunks are never copied, so their bit is always cleared: 0x2C becomes 0x28 with EXIF
    // kept, 0x20 without.
    flags = static_cast<unsigned char>((flags & ~0x0C) | (exif_kept ? 0x08 : 0));
  }
  // The RIFF size leaves out its own first 8 bytes.
  Put32Le(sent.data() + 4, sent.size() - 8);
  if (sent != webp) out->swap(sent);
  return {};
}

}  // namespace vexilo::image
