#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vexilo::devhost {

// Compares without an early exit, so the time an answer takes says nothing about how much
// of a guessed token or deletion key was right.
inline bool SameSecret(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(ca ^ cb);
  }
  return diff == 0;
}

}  // namespace vexilo::devhost
