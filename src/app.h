#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/window.h"

namespace vexilo {

// The one object whose methods the page's script can call.
class App {
 public:
  // Called once by the shell when the window and browser are set up.
  void startup();

  std::string GetOption(const std::string& key);
  int64_t SaveOption(const std::string& key, const std::string& value);
  std::string ScanFiles(const std::string& path);
  // The folder the user picks in the desktop's folder chooser, or "" when cancelled.
  std::string ChooseFolder();

  // The newest tasks with their counts, for the window's "task finished" notification.
  static Result<std::vector<platform::TaskState>> TaskStates();

  // The methods as the shell binds them: window.App.GetOption(key) and so on, each a promise.
  std::map<std::string, platform::BoundMethod> Bindings();
};

}  // namespace vexilo
