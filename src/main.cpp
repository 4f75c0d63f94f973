#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "api/server.h"
#include "app.h"
#include "data_home.h"
#include "instance_guard.h"
#include "pipeline/task_events.h"
#include "pipeline/upload_schedule.h"
#include "model/config.h"
#include "base/page_origin.h"
#include "platform/window.h"
#include "base/version.h"

namespace {

bool HasArgument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

// Ends the process at once: the scheduler, its workers and the server are cut off where they
// stand, as closing the window promises; static destructors must not race their threads.
[[noreturn]] void End(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // An installed copy works in the user's data folder; every data path below is relative.
  if (vexilo::Error error = vexilo::EnterDataHome()) {
    std::cerr << "vexilo-client: " << error.message() << std::endl;
    return 1;
  }
  vexilo::InitStorage();
  vexilo::CheckTask();

  // Threads started from here on inherit the blocked signals, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  bool headless = HasArgument(argc, argv, "--headless") || !vexilo::platform::DisplayNamed();
  if (!headless) {
    // The window's libraries are loaded only now, when a window is wanted.
    if (vexilo::Error error = vexilo::platform::LoadWindowModule()) {
      std::cerr << "Error: " << error.message() << std::endl;
      headless = true;
    } else {
      headless = !vexilo::platform::DisplayAvailable();
    }
  }
  if (headless) {
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  } else {
    // The desktop hears of each task the folder job finishes while the window is open.
    vexilo::OnTaskFinished([](const vexilo::TaskFinished& task) {
      vexilo::platform::TellTaskFinished({task.task_id, task.folder, task.uploaded, task.failed});
    });
  }

  vexilo::StartUpload();
  vexilo::StartApiServer(headless);

  if (headless) {
    std::cout << "Vexilo客户端 " << vexilo::kVersion << " is running without a window: open http://localhost:"
              << vexilo::kApiPort << "/ in a browser. Stop it with Ctrl+C." << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    End(0);
  }

  vexilo::App app;
  vexilo::platform::WindowOptions options;
  options.title = std::string("Vexilo客户端 - ") + vexilo::kVersion;
  vexilo::Error error = vexilo::platform::RunWindow(options, app.Bindings(), /*on_started=*/{});
  if (error) std::cerr << "Error: " << error.message() << std::endl;
  End(0);
}
