#pragma once

#include <cstddef>
#include <string>

namespace vexilo {

// The client's one source of randomness, drawn from the kernel, so it is safe from any
// thread and its output can't be predicted from names it produced before.

// n characters, each drawn uniformly from "abcdefghijklmnopqrstuvwxyz0123456789".
std::string randString(size_t n);

}  // namespace vexilo
