#pragma once

#include <cstdint>

// The state of an image or URL row, as the column "state" of vx_datas and vx_urls holds it.
namespace vexilo::row_state {
inline constexpr int64_t kPending = 0, kFailed = 1, kUploaded = 2, kDeletedOnHost = 3;
}  // namespace vexilo::row_state
