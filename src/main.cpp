#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "app.h"
#include "data_home.h"
#include "instance_guard.h"
#include "pipeline/folder_watch_job.h"
#include "pipeline/history_index_build.h"
#include "pipeline/task_events.h"
#include "pipeline/upload_schedule.h"
#include "model/config.h"
#include "model/ui_language.h"
#include "base/messages.h"
#include "base/page_origin.h"
#include "base/temp_folder.h"
#include "platform/window.h"
#include "base/version.h"
#include "upload_command.h"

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

constexpr char kTempFolder[] = "data/tmp";
// How long uploads already under way may take to finish and be recorded when the program is
// asked to end (a logout, Ctrl+C).
constexpr std::chrono::seconds kStopGrace{10};

// Waits for SIGINT or SIGTERM, then takes no new row, lets the uploads in flight finish and
// be recorded for up to kStopGrace, and ends.
[[noreturn]] void WaitForStopSignal(sigset_t signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  vexilo::FinishUploads(kStopGrace);
  End(0);
}

}  // namespace

int main(int argc, char** argv) {
  // What the program prints speaks the locale's language; the window follows `[ui] language`.
  vexilo::SetProcessLanguage(vexilo::LanguageFromLocale());
  if (argc > 1 && std::strcmp(argv[1], "upload") == 0) {
    return vexilo::RunUploadCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (HasArgument(argc, argv, "--help") || HasArgument(argc, argv, "-h")) {
    std::cout << vexilo::Usage();
    return 0;
  }
  // An installed copy works in the user's data folder; every data path below is relative.
  if (vexilo::Error error = vexilo::EnterDataHome()) {
    std::cerr << "vexilo-client: " << error.message() << std::endl;
    return 1;
  }
  if (vexilo::Error error = vexilo::InitStorage()) {
    vexilo::PrintStartFailure(error);
    return 1;
  }
  vexilo::CheckTask();
  // Downloads and compressed copies wait in a folder of the client's own; what a run that was
  // killed left there goes now. Only after the guard: a second start must not empty the
  // folder under the running client's uploads.
  if (vexilo::Error error = vexilo::UsePrivateTempFolder(kTempFolder)) {
    std::cout << Text(vexilo::Msg::kTempFolderFailed, vexilo::ProcessLanguage()) << error.message() << std::endl;
    return 1;
  }

  // Threads started from here on inherit the blocked signals, so only the sigwait below sees
  // them, in a window as without one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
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
  if (!headless) {
    // The desktop hears of each task the folder job finishes while the window is open.
    vexilo::OnTaskFinished([](const vexilo::TaskFinished& task) {
      vexilo::platform::TellTaskFinished({task.task_id, task.folder, task.uploaded, task.failed, task.batch, {}});
    });
  }

  // Bound before any job starts: a client that cannot have its address does not start.
  if (vexilo::Error error = vexilo::BindApiServer(headless)) {
    std::cerr << "vexilo-client: " << error.message() << std::endl;
    End(1);
  }
  vexilo::StartHistoryIndexBuild();
  vexilo::StartUpload();
  // After the upload schedule, which the watch tells of the rows it adds.
  vexilo::StartFolderWatch();
  vexilo::ServeApiServer();

  if (headless) {
    std::cout << Text(vexilo::Msg::kHeadless, vexilo::ProcessLanguage(),
                      {vexilo::kVersion, std::to_string(vexilo::kApiPort)})
              << std::endl;
    WaitForStopSignal(stop_signals);
  }
  std::thread([stop_signals] { WaitForStopSignal(stop_signals); }).detach();

  vexilo::App app;
  vexilo::platform::WindowOptions options;
  const vexilo::Language language = vexilo::DesktopLanguage();
  options.title = Text(vexilo::Msg::kWindowTitle, language, {vexilo::kVersion});
  options.language = vexilo::LanguageTag(language);
  vexilo::Error error = vexilo::platform::RunWindow(options, app.Bindings(), /*on_started=*/{});
  if (error) std::cerr << "Error: " << error.message() << std::endl;
  End(0);
}
