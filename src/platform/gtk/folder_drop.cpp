#include "platform/gtk/folder_drop.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "base/image_names.h"

namespace vexilo::platform::gtk {
namespace {

struct DropState {
  std::function<void(std::string)> on_folder;
  std::function<void(std::vector<std::string>)> on_images;
  // WebKit asks for the dragged data as soon as the pointer enters the view, and asks no
  // more at the drop: the drop takes what the current drag brought. (GTK signals a leave
  // before every drop, so leaving cannot be what clears it; each new drag's data does.)
  std::vector<std::string> uris;
};

std::string LocalPath(const std::string& uri) {
  gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (name == nullptr) return {};
  std::string path(name);
  g_free(name);
  return path;
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  Drop drop = ReadDrop(state->uris);
  state->uris.clear();
  if (!drop.folder.empty()) state->on_folder(std::move(drop.folder));
  if (!drop.images.empty()) state->on_images(std::move(drop.images));
  return FALSE;  // WebKit goes on with the drop: the page sees it, and may refuse it
}


void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                        gpointer data) {
  auto* state = static_cast<DropState*>(data);
  state->uris.clear();
  gchar** raw = gtk_selection_data_get_uris(selection);
  if (raw == nullptr) return;
  for (gchar** uri = raw; *uri != nullptr; ++uri) state->uris.emplace_back(*uri);
  g_strfreev(raw);
}

// The page stays where it is: navigations to local files (what WebKit does with a file
// dropped on a page that does not take it) are refused.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

Drop ReadDrop(const std::vector<std::string>& uris) {
  Drop drop;
  std::string first_file_folder;
  for (const std::string& uri : uris) {
    const std::string path = LocalPath(uri);
    if (path.empty()) continue;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return {path, {}};
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
    if (HasImageExtension(path)) drop.images.push_back(path);
    if (first_file_folder.empty()) {
      gchar* folder = g_path_get_dirname(path.c_str());
      first_file_folder = folder;
      g_free(folder);
    }
  }
  if (drop.images.empty()) drop.folder = std::move(first_file_folder);
  return drop;
}

void AcceptDrops(WebKitWebView* view, std::function<void(std::string)> on_folder,
                 std::function<void(std::vector<std::string>)> on_images) {
  auto* state = new DropState{std::move(on_folder), std::move(on_images), {}};
  // Connected before WebKit's own handlers run (theirs are the class handlers, run last).
  g_signal_connect(view, "drag-drop", G_CALLBACK(OnDragDrop), state);
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(OnDragDataReceived), state,
                        [](gpointer data, GClosure*) { delete static_cast<DropState*>(data); }, GConnectFlags(0));
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
}

}  // namespace vexilo::platform::gtk
