#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexilo {

// What `vexilo-client --help` prints.
std::string Usage();

// `vexilo-client upload [--format F] FILE...`, for editors and scripts: uploads the files now
// and prints one link per uploaded file on standard output, in the order given, and nothing
// else there; each file that failed gets a line "FILE: reason" on standard error. When the
// client runs, its API does the work; otherwise this process does, on the same data folder,
// without window, server or scheduler. args are those after "upload". Returns the exit
// status: 0 when every file was uploaded, 1 otherwise, 2 for a usage error.
int RunUploadCommand(const std::vector<std::string>& args);

}  // namespace vexilo
