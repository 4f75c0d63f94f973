#include "app.h"

#include <future>
#include <memory>
#include <stdexcept>

#include "pipeline/scan.h"
#include "model/data.h"
#include "model/option.h"
#include "model/task.h"

namespace vexilo {
namespace {

std::string StringArgument(const nlohmann::json& args, size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_string()) {
    throw std::invalid_argument("argument " + std::to_string(index + 1) + " must be a string");
  }
  return args[index].get<std::string>();
}

}  // namespace

void App::startup() {}

std::string App::GetOption(const std::string& key) { return OptionGet(key); }

int64_t App::SaveOption(const std::string& key, const std::string& value) { return OptionSet(key, value).value; }

std::string App::ScanFiles(const std::string& path) { return Scan(path); }

std::string App::ChooseFolder() {
  auto chosen = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = chosen->get_future();
  platform::ChooseFolder([chosen](std::string folder) { chosen->set_value(std::move(folder)); });
  // The dialog is the user's: it stays open as long as they need, and closes with the window.
  return result.get();
}

Result<std::vector<platform::TaskState>> App::TaskStates() {
  Result<std::vector<TaskTable>> tasks = GetLatestTasks();
  if (tasks.error) return {{}, tasks.error};
  std::vector<platform::TaskState> states;
  for (const TaskTable& task : tasks.value) {
    Result<TaskCounts> counts = CountRowsByTaskID(task.ID);
    if (counts.error) return {{}, counts.error};
    states.push_back({task.ID, task.Path, counts.value.total - counts.value.processed,
                      counts.value.processed - counts.value.failed, counts.value.failed});
  }
  return {std::move(states), {}};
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
