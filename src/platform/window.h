#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vexilo::platform {

// The window's own texts. RunWindow fills those left empty in the window's language, so the
// module never holds a text of its own.
struct WindowTexts {
  std::string app_name;      // the sender of desktop notifications
  std::string notice_title;  // a finished task's notification
  std::string choose_folder, cancel, choose;  // the folder chooser's title and buttons
};

struct WindowOptions {
  std::string title;
  // "en" or "zh-CN": the window's language, which the page's navigator.languages starts with
  // and its notifications speak; empty leaves the browser's own and speaks the process's.
  std::string language;
  WindowTexts texts;
  int width = 1024, height = 768;          // at start
  int min_width = 1024, min_height = 768;  // the window can grow, never shrink below this
  // Window and page background until the page paints; any alpha but 0 means opaque.
  unsigned char r = 27, g = 38, b = 54, a = 255;
};

// A method the page's script can call. It takes the call's arguments as a JSON array and
// returns the JSON result; throwing rejects the script's promise with the exception's
// message. Runs on a worker thread, never the window's, so calls may overlap.
using BoundMethod = std::function<nlohmann::json(const nlohmann::json& args)>;

// A task whose image rows are all settled, as the desktop notification tells it.
struct FinishedTask {
  int64_t id = 0;
  std::string folder;
  int64_t uploaded = 0, failed = 0;  // image rows by state
  int64_t batch = 0;                 // 0: the whole task; from 1: a watched folder's batches
  // The notification's text; TellTaskFinished writes it in the window's language when empty.
  std::string notice;
};

// The window lives in a module of its own (see window_module.h), loaded by the first call
// below: from path, or by default from the folder of the executable's real path. Loading
// it again is a no-op; it stays loaded until the process ends.
Error LoadWindowModule(const std::string& path = {});

// True when the environment names a display (X11 or Wayland) the window could open on.
// Cheap: loads nothing, so headless decisions don't map the window's libraries.
bool DisplayNamed();

// False when no display can be opened or the window module cannot be loaded.
bool DisplayAvailable();

// Opens the window on the embedded page ("/" of the page origin) and exposes each method
// as `window.App.<name>(...args)`, returning a promise of its result. Calls on_started once,
// on a thread of its own, as soon as the window and the browser are set up (while the page
// loads). A folder dropped on the window is handed to the page as the window event
// "vexilo:folder-dropped" (detail.path). Blocks until the window is closed; returns an error
// when the window cannot run.
Error RunWindow(const WindowOptions& options, const std::map<std::string, BoundMethod>& methods,
                std::function<void()> on_started);

// Tells the desktop, through a notification (Msg::kNoticeTitle), that the task (or a watched task's
// batch) has finished: once per task and batch while the window runs. The page hears it each
// time as the window event "vexilo:task-finished" (detail.id). Callable from any thread and
// returns at once; dropped when no window runs.
void TellTaskFinished(const FinishedTask& task);

// Opens the desktop's folder chooser, modal to the window, and hands the chosen folder's
// path, or "" when the user cancels, to done on the window's thread. Callable from any
// thread; done gets "" when no window runs.
void ChooseFolder(std::function<void(std::string)> done);

// Runs task on the window's thread. The one way other threads reach the window. Dropped
// when the window module is not loaded.
void Dispatch(std::function<void()> task);

// Runs script as the body of an async function in the page (it may `await` and `return`)
// and hands the JSON of its result, or the script's error, to done on the window's thread.
// Callable from any thread; done gets an error when no window runs.
void EvaluateScript(std::string script, std::function<void(Result<nlohmann::json>)> done);

}  // namespace vexilo::platform
