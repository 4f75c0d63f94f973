#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/window.h"

namespace vexilo::platform::gtk {

// Opens the desktop's folder chooser, modal to parent, in the folder picked last (the home
// folder at first). Hands the chosen folder's path, or "" when the user cancels, to done
// on the window's thread. Call on the window's thread.
void ChooseFolderFor(GtkWindow* parent, const WindowTexts& texts, std::function<void(std::string)> done);

}  // namespace vexilo::platform::gtk
