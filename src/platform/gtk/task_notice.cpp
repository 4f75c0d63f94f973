/*
 * Sends desktop notifications over the session bus without holding up the caller. TellTaskFinished
 * checks under g_told_mutex that telling is on and the task is new, copies the texts, and leaves
 * the blocking SendDesktopNotice to a detached thread. Stopping does not clear g_told, so what was
 * told once stays told for the rest of the process.
 */
#include "platform/gtk/task_notice.h"

#include <gio/gio.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace vexilo::platform::gtk {
namespace {

constexpr int kBusTimeoutMs = 5000;

std::mutex g_told_mutex;
bool g_telling = false;
WindowTexts g_texts;  // the sender and title of notifications, while the window runs
std::set<std::pair<int64_t, int64_t>> g_told;  // tasks and batches notified while the window ran

}  // namespace

bool SendDesktopNotice(const std::string& app_name, const std::string& title, const std::string& body) {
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
  // g_variant_new consumes both builders and the call takes the floating tuple, so none of them is
  // freed here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "vexilo-client", title.c_str(), body.c_str(), &actions,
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

void StartTellingFinishedTasks(const WindowTexts& texts) {
  std::lock_guard lock(g_told_mutex);
  g_telling = true;
  g_texts = texts;
}

void StopTellingFinishedTasks() {
  std::lock_guard lock(g_told_mutex);
  g_telling = false;
}

void TellTaskFinished(const FinishedTask& task) {
  WindowTexts texts;
  {
    std::lock_guard lock(g_told_mutex);
    // The flag is tested first, so a task reported while telling is off is not marked as told.
    // With the batch in the key, {7, 1} then {7, 2} gives two notifications, and a repeated {7, 1}
    // gives none.
    if (!g_telling || !g_told.insert({task.id, task.batch}).second) return;
    texts = g_texts;
  }
  try {
    // The thread holds its own copies of the texts and body, since it can outlive both this call
    // and task.
    std::thread([texts, body = task.notice] { SendDesktopNotice(texts.app_name, texts.notice_title, body); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "window: cannot send a desktop notification: %s\n", e.what());
  }
}

}  // namespace vexilo::platform::gtk
