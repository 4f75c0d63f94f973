/*
 * Identifies PNG, JPEG, GIF, WebP and BMP data by signature and reads width and height straight
 * from the header bytes. Each probe first checks that the bytes it needs are present, then reads
 * them with small endian helpers and passes the numbers to one function that enforces the size
 * limits. ProbeImage tries the probes in turn. The kind is also mapped to a file extension and a
 * content type, and the extension can be mapped back.
 */
#include "image_probe.h"

#include <cstdint>
#include <cstdlib>

namespace vexilo::devhost {
namespace {

// The cast matters where char is signed: 0xff would otherwise widen to 0xffffffff and spoil the
// shifts. None of these readers checks bounds, so callers must test the size first.
std::uint32_t Byte(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
// Big-endian: bytes 01 02 give 258, where Le16 gives 513.
std::uint32_t Be16(std::string_view b, std::size_t at) { return Byte(b, at) << 8 | Byte(b, at + 1); }
std::uint32_t Be32(std::string_view b, std::size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }
std::uint32_t Le16(std::string_view b, std::size_t at) { return Byte(b, at) | Byte(b, at + 1) << 8; }
std::uint32_t Le24(std::string_view b, std::size_t at) { return Le16(b, at) | Byte(b, at + 2) << 16; }
std::uint32_t Le32(std::string_view b, std::size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

// The 64-bit parameters let an unsigned 32-bit value such as 0x80000000 arrive positive and fail
// the limit, instead of turning negative in an int.
std::optional<ImageInfo> Make(ImageKind kind, std::int64_t width, std::int64_t height) {
  // A zero or absurd size means the header is damaged or deferred (JPEG DNL); either way the
  // host can't report a real size, so it treats the file as not an image.
  constexpr std::int64_t kMaxSide = 1 << 24;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  return ImageInfo{kind, static_cast<int>(width), static_cast<int>(height)};
}

std::optional<ImageInfo> ProbePng(std::string_view b) {
  // The IHDR chunk has to come first, which puts its name at 12, the width at 16 and the height at
  // 20, 24 bytes in all.
  if (b.size() < 24 || b.substr(0, 8) != "\x89PNG\r\n\x1a\n" || b.substr(12, 4) != "IHDR") return std::nullopt;
  return Make(ImageKind::kPng, Be32(b, 16), Be32(b, 20));
}

std::optional<ImageInfo> ProbeJpeg(std::string_view b) {
  if (b.size() < 4 || b.substr(0, 3) != "\xff\xd8\xff") return std::nullopt;
  // Starts on the 0xff of the first marker after the two-byte start marker. For FF D8 FF E0 00 10
  // the marker E0 is read at 3 and the length 16 at 4, so the next marker is expected at 20.
  std::size_t pos = 2;
  while (pos + 1 < b.size()) {
    if (Byte(b, pos) != 0xff) return std::nullopt;
    while (pos < b.size() && Byte(b, pos) == 0xff) ++pos;  // fill bytes
    if (pos >= b.size()) break;
    const std::uint32_t marker = Byte(b, pos++);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length field
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // no frame header before the data
    if (pos + 2 > b.size()) break;
    const std::uint32_t length = Be16(b, pos);
    // The length counts its own two bytes, so a smaller value can't be valid.
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie in the frame range but are not frame headers, so they are skipped like
    // other segments.
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (pos + 7 > b.size()) break;
      // After the two length bytes and one precision byte comes the height, then the width, hence
      // the swapped offsets.
      return Make(ImageKind::kJpeg, Be16(b, pos + 5), Be16(b, pos + 3));
    }
    pos += length;
  }
  return std::nullopt;
}

std::optional<ImageInfo> ProbeGif(std::string_view b) {
  if (b.size() < 10 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return std::nullopt;
  return Make(ImageKind::kGif, Le16(b, 6), Le16(b, 8));
}

std::optional<ImageInfo> ProbeWebp(std::string_view b) {
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (b.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    // The low 14 bits hold the size and the top two a scaling hint, which the mask drops.
    return Make(ImageKind::kWebp, Le16(b, 26) & 0x3fff, Le16(b, 28) & 0x3fff);
  }
  if (chunk == "VP8L") {
    if (Byte(b, 20) != 0x2f) return std::nullopt;
    const std::uint32_t bits = Le32(b, 21);
    // Both sides are stored less one in 14 bits each: 100 by 50 is packed as 99 | 49 << 14 =
    // 802915.
    return Make(ImageKind::kWebp, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  // The canvas sides are 24-bit values stored less one, so the largest, 0xffffff + 1, just meets
  // kMaxSide.
  if (chunk == "VP8X") return Make(ImageKind::kWebp, Le24(b, 24) + 1, Le24(b, 27) + 1);
  return std::nullopt;
}

std::optional<ImageInfo> ProbeBmp(std::string_view b) {
  if (b.size() < 26 || b.substr(0, 2) != "BM") return std::nullopt;
  const std::uint32_t header_size = Le32(b, 14);
  // The 12-byte header has 16-bit sides; headers of 40 bytes or more have 32-bit ones.
  if (header_size == 12) return Make(ImageKind::kBmp, Le16(b, 18), Le16(b, 20));
  if (header_size < 40) return std::nullopt;
  // Height is negative for top-down bitmaps.
  const auto width = static_cast<std::int32_t>(Le32(b, 18));
  const auto height = static_cast<std::int32_t>(Le32(b, 22));
  // llabs works in 64 bits, so even the lowest 32-bit height has a positive counterpart, which
  // Make then rejects as too large. A negative width is rejected there as well.
  return Make(ImageKind::kBmp, width, std::llabs(height));
}

}  // namespace

std::optional<ImageInfo> ProbeImage(std::string_view bytes) {
  // The signatures exclude one another, so the order of the probes does not affect the result.
  for (auto probe : {ProbePng, ProbeJpeg, ProbeGif, ProbeWebp, ProbeBmp}) {
    if (auto info = probe(bytes)) return info;
  }
  return std::nullopt;
}

std::string_view ExtensionOf(ImageKind kind) {
  switch (kind) {
    case ImageKind::kPng: return "png";
    case ImageKind::kJpeg: return "jpg";
    case ImageKind::kGif: return "gif";
    case ImageKind::kWebp: return "webp";
    case ImageKind::kBmp: return "bmp";
  }
  return "bin";
}

std::string_view ContentTypeOf(ImageKind kind) {
  switch (kind) {
    case ImageKind::kPng: return "image/png";
    case ImageKind::kJpeg: return "image/jpeg";
    case ImageKind::kGif: return "image/gif";
    case ImageKind::kWebp: return "image/webp";
    case ImageKind::kBmp: return "image/bmp";
  }
  return "application/octet-stream";
}

// Exact inverse of ExtensionOf, case included: "jpg" is found, "JPG" and "jpeg" are not. A new
// kind must join this list too, or the store will refuse to resolve its files.
std::optional<ImageKind> KindFromExtension(std::string_view extension) {
  for (auto kind : {ImageKind::kPng, ImageKind::kJpeg, ImageKind::kGif, ImageKind::kWebp, ImageKind::kBmp}) {
    if (ExtensionOf(kind) == extension) return kind;
  }
  return std::nullopt;
}

}  // namespace vexilo::devhost
