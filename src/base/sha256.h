#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vexilo {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* data, std::size_t size);

// SHA-256 of the file's bytes, read once from start to end; files larger than max_bytes are
// refused unread.
Result<std::string> Sha256OfFile(const std::string& path, int64_t max_bytes);

}  // namespace vexilo
