#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vexilo {
namespace {

// getrandom() on the urandom pool never fails once the pool is initialised, which it is
// long before a desktop session starts; a failure here would mean a broken kernel.
void FillRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

std::string randString(size_t n, std::string_view alphabet) {
  const unsigned size = static_cast<unsigned>(alphabet.size());
  // Bytes at or above the largest multiple of the alphabet's size are dropped, so every
  // character is equally likely.
  const unsigned limit = 256 - 256 % size;
  std::string out;
  out.reserve(n);
  std::vector<uint8_t> pool(n + 8);
  while (out.size() < n) {
    FillRandom(pool.data(), pool.size());
    for (uint8_t byte : pool) {
      if (byte >= limit) continue;
      out.push_back(alphabet[byte % size]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace vexilo
