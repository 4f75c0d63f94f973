#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vexilo::platform {

struct WindowOptions {
  std::string title;
  int width = 1024, height = 768;          // at start
  int min_width = 1024, min_height = 768;  // the window can grow, never shrink below this
  // Window and page background until the page paints; any alpha but 0 means opaque.
  unsigned char r = 27, g = 38, b = 54, a = 255;
};

// A method the page's script can call. It takes the call's arguments as a JSON array and
// returns the JSON result; throwing rejects the script's promise with the exception's
// message. Runs on a worker thread, never the window's, so calls may overlap.
using BoundMethod = std::function<nlohmann::json(const nlohmann::json& args)>;

// False when no display can be opened.
bool DisplayAvailable();

// Opens the window on the embedded page ("/" of the page origin) and exposes each method
// as `window.App.<name>(...args)`, returning a promise of its result. Calls on_started once,
// on a thread of its own, as soon as the window and the browser are set up (while the page
// loads). Blocks until the window is closed; returns an error when the window cannot run.
Error RunWindow(const WindowOptions& options, const std::map<std::string, BoundMethod>& methods,
                std::function<void()> on_started);

// Runs task on the window's thread. The one way other threads reach the window.
void Dispatch(std::function<void()> task);

// Runs script as the body of an async function in the page (it may `await` and `return`)
// and hands the JSON of its result, or the script's error, to done on the window's thread.
// Callable from any thread; done gets an error when no window runs.
void EvaluateScript(std::string script, std::function<void(Result<nlohmann::json>)> done);

}  // namespace vexilo::platform
