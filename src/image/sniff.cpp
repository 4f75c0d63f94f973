#include "image/sniff.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace vexilo::image {
namespace {

uint32_t LittleEndian32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

Kind Sniff(const unsigned char (&head)[kSniffBytes]) {
  static constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0) return Kind::kPng;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Kind::kJpeg;
  return Kind::kOther;
}

bool IsHostedImage(const unsigned char (&head)[kSniffBytes]) {
  if (Sniff(head) != Kind::kOther) return true;
  if (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0) return true;
  if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBPVP", 6) == 0) return true;
  // "BM" alone starts many a text; the size of the header that follows the file header is
  // one of the few that BMP versions define.
  if (head[0] == 'B' && head[1] == 'M') {
    const uint32_t info_size = LittleEndian32(head + 14);
    for (uint32_t known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
      if (info_size == known) return true;
    }
  }
  return false;
}

}  // namespace vexilo::image
