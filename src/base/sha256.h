#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace vexilo {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* data, std::size_t size);

// SHA-256 of bytes that come in parts, as a download brings them. After a failure of the
// digest (no memory) Hex() is empty.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(const void* data, std::size_t size);
  // The hash of everything given since the start; the stream is done with then.
  std::string Hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};

// SHA-256 of the file's bytes, read once from start to end; files larger than max_bytes are
// refused unread.
Result<std::string> Sha256OfFile(const std::string& path, int64_t max_bytes);

}  // namespace vexilo
