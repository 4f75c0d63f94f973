#include "image/sniff.h"

#include <cstring>

namespace vexilo::image {

Kind Sniff(const unsigned char (&head)[kSniffBytes]) {
  static constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0) return Kind::kPng;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Kind::kJpeg;
  return Kind::kOther;
}

}  // namespace vexilo::image
