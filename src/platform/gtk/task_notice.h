#pragma once

#include <string>

#include "platform/window.h"

namespace vexilo::platform::gtk {

// Sends a desktop notification through the session bus's notification service. Blocks up to
// a few seconds; returns false when no service answers.
bool SendDesktopNotice(const std::string& app_name, const std::string& title, const std::string& body);

// While the window runs (between these two calls), each task told finished gets one
// notification (texts.notice_title, its body the task's `notice`), sent on a thread of its own since the bus may take seconds to answer; a task
// (or a watched task's batch) told again is not sent twice.
void StartTellingFinishedTasks(const WindowTexts& texts);
void StopTellingFinishedTasks();
void TellTaskFinished(const FinishedTask& task);

}  // namespace vexilo::platform::gtk
