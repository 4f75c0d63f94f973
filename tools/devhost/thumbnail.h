#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "image_probe.h"

namespace vexilo::devhost {

inline constexpr int kThumbnailMaxSide = 256;

// A JPEG no larger than max_side on either side, made from a JPEG or PNG image. Other kinds,
// and images that fail to decode, give nullopt: the host then serves the original instead.
std::optional<std::string> MakeThumbnail(std::string_view image, ImageKind kind,
                                         int max_side = kThumbnailMaxSide);

}  // namespace vexilo::devhost
