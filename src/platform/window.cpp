/*
 * Passes window calls on to a shared library that is opened at run time, through the table of
 * function pointers its entry function returns. LoadWindowModule checks that table and stores it
 * in g_module, and the other calls fetch it through LoadedModule. RunWindow and DisplayAvailable
 * load the library themselves. The notification, chooser, dispatch and script calls never do, and
 * without a table they drop the request or answer through the callback.
 */
#include "platform/window.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/messages.h"
#include "platform/executable_folder.h"
#include "platform/window_module.h"

namespace vexilo::platform {
namespace {

// The language of the window that runs, which its notifications speak too.
std::atomic<Language> g_window_language{Language::kZhCN};

std::mutex g_load_mutex;
const WindowModule* g_module = nullptr;  // set once, under g_load_mutex; never unloaded

// The lock covers only the read of the pointer. Calls through the table run without it, so a
// RunWindow that blocks until the window closes does not hold up Dispatch on other threads.
const WindowModule* LoadedModule() {
  std::lock_guard lock(g_load_mutex);
  return g_module;
}

}  // namespace

Error LoadWindowModule(const std::string& path) {
  std::lock_guard lock(g_load_mutex);
  // Once a module is loaded, a later call succeeds whatever path it names.
  if (g_module != nullptr) return {};
  std::string file = path;
  if (file.empty()) {
    Result<std::string> folder = ExecutableFolder();
    if (folder.error) return folder.error;
    file = folder.value + "/" + kWindowModuleFile;
  }
  // RTLD_LOCAL keeps GTK's and WebKit's symbols out of the executable's namespace.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, from which a std::string must not be built, so the file name stands
    // in.
    const char* reason = dlerror();
    return Error("cannot load the window module: " + std::string(reason != nullptr ? reason : file));
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(handle, kWindowModuleEntry));
  const WindowModule* module = entry != nullptr ? entry() : nullptr;
  // The version is compared before any function pointer of the table is used. On a mismatch
  // g_module stays null, so a later call may try again.
  if (module == nullptr || module->version != kWindowModuleVersion) {
    dlclose(handle);
    return Error("the window module " + file + " belongs to another build of the program");
  }
  g_module = module;
  return {};
}

bool DisplayNamed() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool DisplayAvailable() {
  if (LoadWindowModule()) return false;
  return LoadedModule()->display_available();
}

Error RunWindow(const WindowOptions& options, const std::map<std::string, BoundMethod>& methods,
                std::function<void()> on_started) {
  if (Error error = LoadWindowModule()) return error;
  WindowHost host;
  host.find_embedded_file = &FindEmbeddedFile;
  WindowOptions filled = options;
  const Language language = options.language.empty() ? ProcessLanguage() : LanguageFromLocaleName(options.language);
  // Set before the window runs, since TellTaskFinished reads it from other threads.
  g_window_language = language;
  // Each pair points into the copy `filled`, so the caller's options stay unchanged.
  for (auto [text, id] : {std::pair{&filled.texts.app_name, Msg::kAppName},
                          {&filled.texts.notice_title, Msg::kNoticeTitle},
                          {&filled.texts.choose_folder, Msg::kChooseFolder},
                          {&filled.texts.cancel, Msg::kCancel},
                          {&filled.texts.choose, Msg::kChoose}}) {
    if (text->empty()) *text = Text(id, language);
  }
  return LoadedModule()->run_window(host, filled, methods, std::move(on_started));
}

void TellTaskFinished(const FinishedTask& task) {
  const WindowModule* module = LoadedModule();
  if (module == nullptr) return;
  FinishedTask told = task;
  if (told.notice.empty()) {
    // The folder's last name; trailing slashes do not count.
    std::string_view folder(task.folder);
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    const size_t slash = folder.rfind('/');
    // "/home/a/photos//" is trimmed to "/home/a/photos"; its last slash is at 7, so 8 characters
    // go and "photos" remains. "/" alone stays as it is.
    if (slash != std::string_view::npos && folder.size() > 1) folder.remove_prefix(slash + 1);
    told.notice = Text(Msg::kNoticeBody, g_window_language,
                       {folder, std::to_string(task.uploaded), std::to_string(task.failed)});
  }
  module->tell_task_finished(told);
}

void ChooseFolder(std::function<void(std::string)> done) {
  const WindowModule* module = LoadedModule();
  if (module == nullptr) {
    // Here done runs on the calling thread, before ChooseFolder returns.
    done({});
    return;
  }
  module->choose_folder(std::move(done));
}

void Dispatch(std::function<void()> task) {
  if (const WindowModule* module = LoadedModule()) module->dispatch(std::move(task));
}

void EvaluateScript(std::string script, std::function<void(Result<nlohmann::json>)> done) {
  const WindowModule* module = LoadedModule();
  if (module == nullptr) {
    done({nullptr, Error("no window is running")});
    return;
  }
  module->evaluate_script(std::move(script), std::move(done));
}

}  // namespace vexilo::platform
