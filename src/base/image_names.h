#pragma once

#include <string_view>

namespace vexilo {

// True when the path's last element ends in an image extension, of any case: JPEG, PNG, BMP,
// GIF, WebP. The one list the scan, the folder watch and the window's drops share; the window
// module links no other part, hence inline. The content is read before anything is sent.
inline bool HasImageExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  const std::string_view ext = path.substr(dot + 1);
  for (std::string_view image : {"jpg", "jpeg", "png", "bmp", "gif", "webp"}) {
    bool same = ext.size() == image.size();
    for (size_t i = 0; same && i < ext.size(); ++i) same = (ext[i] | 0x20) == image[i];
    if (same) return true;
  }
  return false;
}

}  // namespace vexilo
