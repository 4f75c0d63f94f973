#pragma once

#include <cstddef>

namespace vexilo::image {

// The file kinds the upload acts on; every other sniffing result means "leave it".
enum class Kind { kOther, kPng, kJpeg };

// How many leading bytes the sniffing looks at.
inline constexpr std::size_t kSniffBytes = 512;

// The kind from the file's first bytes, never its name; head holds kSniffBytes bytes, zero
// padded when the file is shorter.
Kind Sniff(const unsigned char (&head)[kSniffBytes]);

// True when the first bytes are those of a JPEG, PNG, GIF, WebP or BMP image, the kinds an
// image host takes; the name does not count.
bool IsHostedImage(const unsigned char (&head)[kSniffBytes]);

}  // namespace vexilo::image
