/*
 * Shows a folder dialog without blocking: ChooseFolderFor builds it and returns, and OnResponse
 * later delivers the answer. The callback travels between them in a heap-allocated Pending passed
 * as the signal's data. g_last_folder carries a picked folder over to the next dialog's start.
 */
#include "platform/gtk/folder_chooser.h"

#include <memory>
#include <utility>

namespace vexilo::platform::gtk {
namespace {

// The folder picked last, where the next chooser opens; touched on the window's thread only.
std::string g_last_folder;

struct Pending {
  std::function<void(std::string)> done;
};

void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back ownership of the Pending allocated in ChooseFolderFor, so it is freed on return.
  // That holds for one response per dialog, which destroying the dialog below ensures.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // A cancel leaves chosen empty, so the folder remembered earlier stays.
  if (!chosen.empty()) g_last_folder = chosen;
  pending->done(std::move(chosen));
}

}  // namespace

void ChooseFolderFor(GtkWindow* parent, const WindowTexts& texts, std::function<void(std::string)> done) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(texts.choose_folder.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                  texts.cancel.c_str(), GTK_RESPONSE_CANCEL, texts.choose.c_str(), GTK_RESPONSE_ACCEPT,
                                  nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Only folders on this machine: the scan reads a local path.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The remembered folder may have been removed since it was picked, so it is tested again.
  const std::string start = !g_last_folder.empty() && g_file_test(g_last_folder.c_str(), G_FILE_TEST_IS_DIR)
                                ? g_last_folder
                                : std::string(g_get_home_dir());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), new Pending{std::move(done)});
  gtk_widget_show(dialog);
}

}  // namespace vexilo::platform::gtk
