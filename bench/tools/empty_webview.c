/* The floors of scripts/bench-startup.sh: a GTK window holding one WebKitWebView, the same
 * size as the client's window; runs until it is killed or the window is closed.
 * - no argument: the view on about:blank, the least a WebKitGTK program can show;
 * - one argument: the view shows that HTML text instead, with the engine set up as the
 *   client's page is (no GPU compositing), the least any page can cost before its text is
 *   drawn. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "empty webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (argc > 1) {
    WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), argv[1], "about:blank");
  } else {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
