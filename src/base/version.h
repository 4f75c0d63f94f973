#pragma once

namespace vexilo {

// The client version: shown in the window title and sent with every upload.
inline constexpr const char* kVersion = "1.3.2";

}  // namespace vexilo
