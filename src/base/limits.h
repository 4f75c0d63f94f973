#pragma once

#include <cstdint>

namespace vexilo {

// The largest image file the folder job takes: the scan skips bigger files, and compression
// and the upload read no more than this (and one byte to notice growth).
inline constexpr std::int64_t kMaxImageFileBytes = 15 * 1024 * 1024;

// The most a download may write, counted after decoding; the URL job's uploads are bounded
// by the same figure.
inline constexpr std::int64_t kMaxDownloadBytes = 64 * 1024 * 1024;

}  // namespace vexilo
