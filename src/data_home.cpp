/*
 * Settles which folder a started copy works in and makes it the working folder. EnterDataHome
 * finds the executable's folder, lets ChooseDataHome pick a data home from it and the environment,
 * has PrepareDataHome create the folders and starting files, and calls chdir last. The first error
 * ends this sequence with the working folder unchanged, and an empty choice ends it without an
 * error.
 */
#include "data_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "model/config.h"
#include "platform/executable_folder.h"

namespace vexilo {
namespace {

constexpr const char* kAppFolder = "vexilo-client";
constexpr const char* kConfigTemplateName = "config.simple.toml";
constexpr const char* kDatabaseTemplateName = "vexilo_simple.db3";

bool IsFolder(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts; a failed stat reads as no folder.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// An empty string fails too, so an empty XDG_DATA_HOME falls back to HOME.
bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The package's templates are part of the program: one that is missing needs a reinstall.
Error InstallTemplate(const std::string& template_path, const std::string& live) {
  Error error = CopyWhenMissing(live, template_path);
  struct stat info {};
  // The template is checked only after a failed copy, to tell its absence from other errors, which
  // are returned unchanged.
  if (error && ::stat(template_path.c_str(), &info) != 0 && errno == ENOENT) {
    return Error("the template " + template_path + " is missing; reinstall vexilo-client");
  }
  return error;
}

}  // namespace

Result<std::string> ChooseDataHome(const std::string& exe_dir, const char* home, const char* xdg_data_home) {
  if (IsFolder(exe_dir + "/data")) return {};
  std::string base;
  if (IsAbsolute(xdg_data_home)) {
    base = xdg_data_home;
  } else if (IsAbsolute(home)) {
    base = std::string(home) + "/.local/share";
  } else {
    return {"", Error("HOME is not set to an absolute path, so the data folder cannot be found; "
                      "set HOME (or XDG_DATA_HOME) to the folder the data should live under")};
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now: "/srv/d//" gives "/srv/d/vexilo-client".
  return {base + "/" + kAppFolder, {}};
}

Error PrepareDataHome(const std::string& folder, const std::string& template_dir) {
  // Mode 0700, as the XDG Base Directory rules ask for a data home that does not exist yet.
  for (const std::string& sub : {folder, folder + "/data", folder + "/data/db", folder + "/logs"}) {
    if (Error error = MakeFolders(sub)) return error;
  }
  if (Error error = InstallTemplate(template_dir + "/" + kDatabaseTemplateName, folder + "/" + kDatabasePath)) {
    return error;
  }
  return InstallTemplate(template_dir + "/" + kConfigTemplateName, folder + "/" + kConfigPath);
}

// For "/usr/lib/vexilo-client" the two steps up reach "/usr", giving "/usr/share/vexilo-client".
std::string TemplateDirFor(const std::string& exe_dir) { return exe_dir + "/../../share/" + kAppFolder; }

Error EnterDataHome() {
  Result<std::string> folder = platform::ExecutableFolder();
  if (folder.error) return folder.error;
  const std::string& exe_dir = folder.value;

  Result<std::string> chosen = ChooseDataHome(exe_dir, std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
  if (chosen.error) return chosen.error;
  // Empty without an error means the copy stays where it was started.
  if (chosen.value.empty()) return {};
  if (Error error = PrepareDataHome(chosen.value, TemplateDirFor(exe_dir))) {
    return Error("cannot prepare the data folder " + chosen.value + ": " + error.message());
  }
  if (::chdir(chosen.value.c_str()) != 0) return Error(SystemErrorText("chdir", chosen.value, errno));
  return {};
}

}  // namespace vexilo
