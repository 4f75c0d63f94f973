#pragma once

#include <optional>
#include <string_view>

namespace vexilo::devhost {

enum class ImageKind { kPng, kJpeg, kGif, kWebp, kBmp };

struct ImageInfo {
  ImageKind kind;
  int width;
  int height;
};

// Recognises an image by its leading bytes and reads its size from the header, without
// decoding it. Anything that is not a well-formed header of a known kind gives nullopt.
std::optional<ImageInfo> ProbeImage(std::string_view bytes);

std::string_view ExtensionOf(ImageKind kind);
std::string_view ContentTypeOf(ImageKind kind);
std::optional<ImageKind> KindFromExtension(std::string_view extension);

}  // namespace vexilo::devhost
