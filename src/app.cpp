/*
 * Connects the page's script to the client. Bindings maps each method's name to a lambda that
 * checks the JSON arguments, calls the method and hands its result back as JSON. The lambdas
 * capture this, so the App must outlive the map.
 */
#include "app.h"

#include <future>
#include <memory>
#include <stdexcept>

#include "pipeline/client.h"
#include "pipeline/scan.h"
#include "model/option.h"

namespace vexilo {
namespace {

std::string StringArgument(const nlohmann::json& args, size_t index) {
  // The order of the tests matters: size and element are looked at only once args is known to be
  // an array long enough. The message counts from 1, so a bad index 1 is reported as argument 2.
  if (!args.is_array() || index >= args.size() || !args[index].is_string()) {
    throw std::invalid_argument("argument " + std::to_string(index + 1) + " must be a string");
  }
  return args[index].get<std::string>();
}

}  // namespace

std::string App::GetOption(const std::string& key) { return OptionGet(client_.database(), key); }

int64_t App::SaveOption(const std::string& key, const std::string& value) {
  return OptionSet(client_.database(), key, value).value;
}

std::string App::ScanFiles(const std::string& path) { return ScanMessage(ScanFolder(client_, path)); }

std::string App::ChooseFolder() {
  auto chosen = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = chosen->get_future();
  // The callback shares ownership of the promise and so stays copyable. The get below blocks until
  // the callback has run, so it must not need the calling thread once ChooseFolder has returned.
  platform::ChooseFolder([chosen](std::string folder) { chosen->set_value(std::move(folder)); });
  // The dialog is the user's: it stays open as long as they need, and closes with the window.
  return result.get();
}

std::map<std::string, platform::BoundMethod> App::Bindings() {
  return {
      {"GetOption", [this](const nlohmann::json& args) -> nlohmann::json { return GetOption(StringArgument(args, 0)); }},
      {"SaveOption",
       [this](const nlohmann::json& args) -> nlohmann::json {
         return SaveOption(StringArgument(args, 0), StringArgument(args, 1));
       }},
      {"ScanFiles", [this](const nlohmann::json& args) -> nlohmann::json { return ScanFiles(StringArgument(args, 0)); }},
      {"ChooseFolder", [this](const nlohmann::json&) -> nlohmann::json { return ChooseFolder(); }},
  };
}

}  // namespace vexilo
