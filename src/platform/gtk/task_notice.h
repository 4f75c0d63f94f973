#pragma once

#include <string>

#include "platform/window.h"

namespace vexilo::platform::gtk {

// The desktop notification's body for a finished task: its folder's name and its counts.
std::string TaskNoticeBody(const TaskState& task);

// Sends a desktop notification through the session bus's notification service. Blocks up to
// a few seconds; returns false when no service answers.
bool SendDesktopNotice(const std::string& title, const std::string& body);

// Watches the tasks while the window runs, on a thread of its own, and sends "上传完成"
// once for each task that finishes.
void WatchFinishedTasks(TaskStates states);

}  // namespace vexilo::platform::gtk
