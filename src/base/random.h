#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexilo {

// The client's one source of randomness, drawn from the kernel, so it is safe from any
// thread and its output can't be predicted from names it produced before.

// n characters, each drawn uniformly from the alphabet (of 1 to 256 characters).
std::string randString(size_t n, std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789");

}  // namespace vexilo
