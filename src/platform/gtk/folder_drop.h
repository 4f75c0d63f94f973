#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace vexilo::platform::gtk {

// The folder a drop names: the first local folder among the URIs, else the folder of the
// first local file; "" when nothing dropped is a local file or folder.
std::string DroppedFolder(const std::vector<std::string>& uris);

// Hands the folder of every drop of local files on the view to on_folder (on the window's
// thread), and keeps the view on its page: a dropped file is never opened as a page.
void AcceptFolderDrops(WebKitWebView* view, std::function<void(std::string)> on_folder);

}  // namespace vexilo::platform::gtk
