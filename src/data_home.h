#pragma once

#include <string>

#include "base/error.h"

namespace vexilo {

// An installed copy (the executable's folder holds no data/) keeps the user's files in
// $XDG_DATA_HOME/vexilo-client, by default ~/.local/share/vexilo-client, and works there.
// A staged or portable copy, whose folder holds data/, keeps the working folder it was
// started in.

// The data home for an executable in exe_dir: "" when exe_dir holds data/, otherwise
// <data home>/vexilo-client. home and xdg_data_home are the environment's values or null;
// a relative XDG_DATA_HOME is ignored, as the XDG Base Directory rules ask. An error
// when a data home is needed and no absolute HOME is there to find it.
Result<std::string> ChooseDataHome(const std::string& exe_dir, const char* home, const char* xdg_data_home);

// Makes the data home with data/, data/db/ and logs/ (each made here is owner-only), and on
// first start copies the two templates from template_dir into the live settings and database,
// readable by their owner only. Files already there are left as they are.
Error PrepareDataHome(const std::string& folder, const std::string& template_dir);

// Where the package installs the templates, from the executable's folder: the program lives in
// <prefix>/lib/vexilo-client and the templates in <prefix>/share/vexilo-client.
std::string TemplateDirFor(const std::string& exe_dir);

// For start-up, before storage: chooses, prepares and enters the data home of this executable
// (found through /proc/self/exe); does nothing for a copy whose folder holds data/.
Error EnterDataHome();

}  // namespace vexilo
