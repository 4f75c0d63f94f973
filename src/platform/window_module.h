#pragma once

// The contract between the executable and the window module (libvexilo-window.so), which
// holds everything that links GTK and WebKit. The executable loads the module only when it
// opens a window, so a headless run never maps those libraries. Both sides are built from
// the same sources by the same compiler, so C++ types cross the boundary; the version
// below guards against a module left over from another build.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/embedded.h"
#include "platform/window.h"

namespace vexilo::platform {

// Raised whenever a member below changes its meaning or signature.
inline constexpr int kWindowModuleVersion = 5;

// The module's file name, looked for in the folder of the executable's real path.
inline constexpr const char* kWindowModuleFile = "libvexilo-window.so";

// The one symbol the module exports, with C linkage so that dlsym finds it by this name.
inline constexpr const char* kWindowModuleEntry = "vexilo_window_module";

// What the executable lends the module: the embedded interface lives in the executable.
struct WindowHost {
  const EmbeddedFile* (*find_embedded_file)(std::string_view path) = nullptr;
};

struct WindowModule {
  int version = 0;
  bool (*display_available)() = nullptr;
  Error (*run_window)(const WindowHost& host, const WindowOptions& options,
                      const std::map<std::string, BoundMethod>& methods,
                      std::function<void()> on_started) = nullptr;
  void (*dispatch)(std::function<void()> task) = nullptr;
  void (*evaluate_script)(std::string script, std::function<void(Result<nlohmann::json>)> done) = nullptr;
  void (*choose_folder)(std::function<void(std::string)> done) = nullptr;
  void (*tell_task_finished)(const FinishedTask& task) = nullptr;
};

using WindowModuleEntry = const WindowModule* (*)();

}  // namespace vexilo::platform
