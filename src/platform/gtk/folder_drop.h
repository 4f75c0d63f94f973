#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace vexilo::platform::gtk {

// What a drop of local files asks for: a folder for the upload path, or image files to upload.
struct Drop {
  std::string folder;
  std::vector<std::string> images;
};

// The first local folder among the URIs, if any; else the image files among them; else the
// folder of the first local file. Empty when nothing dropped is a local file or folder.
Drop ReadDrop(const std::vector<std::string>& uris);

// Hands each drop of local files on the view, on the window's thread, to on_folder or
// on_images (as ReadDrop reads it), and keeps the view on its page: a dropped file is never
// opened as a page. WebKit does not give the page the files of a drop from outside (it gives
// neither their contents nor their paths), so the paths of dropped images come this way.
void AcceptDrops(WebKitWebView* view, std::function<void(std::string)> on_folder,
                 std::function<void(std::vector<std::string>)> on_images);

}  // namespace vexilo::platform::gtk
