#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/window.h"

namespace vexilo {

class Client;

// The one object whose methods the page's script can call.
class App {
 public:
  explicit App(Client& client) : client_(client) {}

  std::string GetOption(const std::string& key);
  int64_t SaveOption(const std::string& key, const std::string& value);
  std::string ScanFiles(const std::string& path);
  // The folder the user picks in the desktop's folder chooser, or "" when cancelled.
  std::string ChooseFolder();

  // The methods as the shell binds them: window.App.GetOption(key) and so on, each a promise.
  std::map<std::string, platform::BoundMethod> Bindings();

 private:
  Client& client_;
};

}  // namespace vexilo
