#include "platform/gtk/task_notice.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "platform/gtk/finished_tasks.h"

namespace vexilo::platform::gtk {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(3);
constexpr int kBusTimeoutMs = 5000;
constexpr const char* kNoticeTitle = "上传完成";

}  // namespace

std::string TaskNoticeBody(const TaskState& task) {
  gchar* name = g_path_get_basename(task.folder.c_str());  // trailing slashes ignored
  std::string folder_name(name);
  g_free(name);
  return folder_name + "：上传成功 " + std::to_string(task.uploaded) + " 张，失败 " +
         std::to_string(task.failed) + " 张";
}

bool SendDesktopNotice(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("vexilo-client"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Vexilo客户端", 0u, "vexilo-client", title.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) {
      std::fprintf(stderr, "window: cannot send a desktop notification: %s\n", error->message);
      g_error_free(error);
    }
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void WatchFinishedTasks(TaskStates states) {
  if (!states) return;
  std::thread([states = std::move(states)] {
    FinishedTasks finished;
    for (;;) {
      try {
        // A failed read skips the round, so that tasks finished before it are not taken as new.
        Result<std::vector<TaskState>> now = states();
        if (!now.error) {
          for (const TaskState& task : finished.Update(now.value)) SendDesktopNotice(kNoticeTitle, TaskNoticeBody(task));
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "window: watching the tasks: %s\n", e.what());
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }).detach();
}

}  // namespace vexilo::platform::gtk
