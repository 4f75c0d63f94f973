#pragma once

#include <string>

#include "base/error.h"

namespace vexilo {

// The folder for the client's temporary files: downloads and compressed copies waiting to be
// sent. Until UsePrivateTempFolder is called it is the system's temporary folder.
Result<std::string> TempFolder();

// The system's temporary folder ($TMPDIR, else /tmp).
Result<std::string> SystemTempFolder();

// Makes `path` the client's own temporary folder: created when missing, mode 0700, and
// emptied, since whatever is in it is left from an earlier run that ended without cleaning
// up; TempFolder() then gives its absolute path. Refused when the path is a link or a folder
// of another user.
Error UsePrivateTempFolder(const std::string& path);

}  // namespace vexilo
