// The window module: a GTK window holding a WebKit view of the embedded interface. Built as
// libvexilo-window.so and loaded by the executable only when it opens a window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/page_origin.h"
#include "platform/gtk/folder_chooser.h"
#include "platform/gtk/folder_drop.h"
#include "platform/gtk/task_notice.h"
#include "platform/page_routes.h"
#include "platform/window_module.h"

namespace vexilo::platform::gtk {
namespace {

using Json = nlohmann::json;

void Dispatch(std::function<void()> task);
void EvaluateScript(std::string script, std::function<void(Result<Json>)> done);

// The name of the script message channel behind window.App; the page never sees it
// except through the bound object.
constexpr const char* kMessageChannel = "vexiloApp";

template <class T>
struct GObjectUnref {
  void operator()(T* object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
// The one owner of a GObject reference.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const noexcept {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const noexcept {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
  }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

void ReportCallbackError(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "window: %s: %s\n", where, what);
}

// Runs f and keeps any exception inside: nothing may unwind through GTK's C frames.
template <class F>
void Guarded(const char* where, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    ReportCallbackError(where, e.what());
  } catch (...) {
    ReportCallbackError(where, "unknown exception");
  }
}

std::string DumpJson(const Json& value) {
  // A result with bytes that are not UTF-8 still reaches the page, with replacement characters.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json JsonOf(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value)) return nullptr;
  GCharPtr text(jsc_value_to_json(value, 0));
  if (!text) return nullptr;
  return Json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
}

bool IsPageUri(const char* uri) {
  const std::string_view prefix = kPageOrigin;
  const std::string_view u = uri != nullptr ? uri : "";
  return u.size() > prefix.size() && u.substr(0, prefix.size()) == prefix && u[prefix.size()] == '/';
}

// The window while RunWindow runs; touched only on the window's thread.
struct Shell {
  WindowHost host;
  std::map<std::string, BoundMethod> methods;
  GObjectPtr<GtkWidget> window;
  WebKitWebView* view = nullptr;  // owned by window
  WindowTexts texts;
};
Shell* g_shell = nullptr;

// ---- Serving the embedded files ---------------------------------------------------------

void FinishWith(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view body,
                std::string_view content_type) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()),
                                                                      nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  // WebKit wants the bare MIME type here; the charset travels in the header.
  const std::string mime(content_type.substr(0, content_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void ServeEmbeddedFile(WebKitURISchemeRequest* request, gpointer data) {
  const auto* shell = static_cast<const Shell*>(data);
  bool answered = false;
  Guarded("serving an embedded file", [&] {
    // Only the page origin's own host is served: another host of the scheme would be
    // another origin with the same files, and with access to the bound methods.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path != nullptr ? raw_path : "";
    for (std::string_view route : kPageRoutes) {
      if (path == route) path = "/index.html";
    }
    const EmbeddedFile* file = IsPageUri(uri) ? shell->host.find_embedded_file(path) : nullptr;
    if (file != nullptr) {
      FinishWith(request, 200, "OK", file->data, file->mime_type);
    } else {
      FinishWith(request, 404, "Not Found", "Not Found", "text/plain; charset=utf-8");
    }
    answered = true;
  });
  if (!answered) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error"));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

// ---- Bound methods ----------------------------------------------------------------------

std::string BoundObjectScript(const std::map<std::string, BoundMethod>& methods) {
  std::string members;
  for (const auto& [name, method] : methods) {
    const std::string quoted = DumpJson(name);
    members += quoted + ": (...args) => window.webkit.messageHandlers." + kMessageChannel +
               ".postMessage({method: " + quoted + ", args}),\n";
  }
  return "window.App = Object.freeze({\n" + members + "});\n";
}

// A call waiting for its method: the reply and the script context it answers into belong
// to the window's thread, so they are created, used and released only there.
struct PendingCall {
  ScriptReplyPtr reply;
  GObjectPtr<JSCContext> context;
  BoundMethod method;
  Json args;
  Json result;
  std::string error;
  bool failed = false;
};

void Answer(PendingCall& call) {
  if (call.failed) {
    webkit_script_message_reply_return_error_message(call.reply.get(), call.error.c_str());
    return;
  }
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(call.context.get(), DumpJson(call.result).c_str()));
  if (!value) {
    webkit_script_message_reply_return_error_message(call.reply.get(), "the result is not valid JSON");
    return;
  }
  webkit_script_message_reply_return_value(call.reply.get(), value.get());
}

void StartCall(std::shared_ptr<PendingCall> call) {
  std::thread([call]() mutable {
    try {
      call->result = call->method(call->args);
    } catch (const std::exception& e) {
      call->failed = true;
      call->error = e.what();
    } catch (...) {
      call->failed = true;
      call->error = "unknown error";
    }
    Dispatch([call = std::move(call)] { Answer(*call); });
  }).detach();
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  ScriptReplyPtr owned_reply(webkit_script_message_reply_ref(reply));
  Guarded("calling a bound method", [&] {
    // The channel is visible to any page the view shows; only the embedded page may call
    // into the back end, so a page reached by a link cannot scan folders or change options.
    if (!IsPageUri(webkit_web_view_get_uri(shell->view))) {
      webkit_script_message_reply_return_error_message(owned_reply.get(), "not allowed from this page");
      owned_reply.reset();
      return;
    }
    const Json request = JsonOf(message);
    const Json* name = request.is_object() && request.contains("method") ? &request["method"] : nullptr;
    const auto it = name != nullptr && name->is_string() ? shell->methods.find(name->get<std::string>())
                                                         : shell->methods.end();
    if (it == shell->methods.end()) {
      webkit_script_message_reply_return_error_message(owned_reply.get(), "no such method");
      owned_reply.reset();
      return;
    }
    auto call = std::make_shared<PendingCall>();
    call->reply = std::move(owned_reply);
    call->context.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    call->method = it->second;
    call->args = request.contains("args") && request["args"].is_array() ? request["args"] : Json::array();
    // A thread per call: a long scan must not hold up the window nor the other calls.
    try {
      StartCall(call);
    } catch (const std::system_error& e) {
      call->failed = true;
      call->error = std::string("cannot start the call: ") + e.what();
      Answer(*call);
    }
  });
  if (owned_reply) webkit_script_message_reply_return_error_message(owned_reply.get(), "internal error");
  return TRUE;
}

// ---- Script evaluation ------------------------------------------------------------------

using ScriptDone = std::function<void(Result<Json>)>;

void OnScriptFinished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  Guarded("evaluating a script", [&] {
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
    GErrorPtr error(raw_error);
    Result<Json> outcome;
    if (error) {
      outcome.error = Error(error->message);
    } else {
      outcome.value = JsonOf(value.get());
    }
    (*done)(std::move(outcome));
  });
}

// ---- Window -----------------------------------------------------------------------------

GdkRGBA BackgroundOf(const WindowOptions& options) {
  return GdkRGBA{options.r / 255.0, options.g / 255.0, options.b / 255.0, options.a != 0 ? 1.0 : 0.0};
}

void SetWindowBackground(GtkWidget* window, const WindowOptions& options) {
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = "window { background-color: rgb(" + std::to_string(options.r) + "," +
                           std::to_string(options.g) + "," + std::to_string(options.b) + "); }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWidget* CreateWebView(Shell& shell, const WindowOptions& options) {
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(context.get(), kPageScheme, ServeEmbeddedFile, &shell, nullptr);
  // A secure page origin: the interface is a secure context like any https page, and
  // its requests to the API server on http://localhost stay allowed, since loopback
  // counts as trustworthy.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                        kPageScheme);
  // The page in auto mode takes the window's language from navigator.languages.
  if (!options.language.empty()) {
    const gchar* languages[] = {options.language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context.get(), languages);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kMessageChannel, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageChannel;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(OnScriptMessage), &shell);
  const std::string page_pattern = std::string(kPageOrigin) + "/*";
  const char* const allow_list[] = {page_pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(BoundObjectScript(shell.methods).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // A page of forms and tables gains nothing from GPU compositing, and its set-up costs the
  // window about 80 MiB over its processes and a tenth of a second before the first paint.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), "settings", settings.get(),
                                            nullptr));
  const GdkRGBA background = BackgroundOf(options);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  // The page fills its upload path with a dropped folder and uploads dropped images. Scripts
  // run from here count as the user's gesture, so the page may put the images' links on the
  // clipboard once they come.
  AcceptDrops(
      WEBKIT_WEB_VIEW(view),
      [](std::string folder) {
        const std::string script = "window.dispatchEvent(new CustomEvent('vexilo:folder-dropped', {detail: {path: " +
                                   DumpJson(folder) + "}}));";
        EvaluateScript(script, [](Result<Json> result) {
          if (result.error) ReportCallbackError("handing a dropped folder to the page", result.error.message().c_str());
        });
      },
      [](std::vector<std::string> images) {
        const std::string script = "window.dispatchEvent(new CustomEvent('vexilo:images-dropped', {detail: {paths: " +
                                   DumpJson(images) + "}}));";
        EvaluateScript(script, [](Result<Json> result) {
          if (result.error) ReportCallbackError("handing dropped images to the page", result.error.message().c_str());
        });
      });
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                       WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  return view;
}

bool DisplayAvailable() {
  // The window's class and icon name, as the installed launcher (StartupWMClass, Icon) names them.
  g_set_prgname("vexilo-client");
  gdk_set_program_class("vexilo-client");
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  gtk_window_set_default_icon_name("vexilo-client");
  return true;
}

void Dispatch(std::function<void()> task) {
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        Guarded("a dispatched task", [&] { (*static_cast<Task*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

void EvaluateScript(std::string script, std::function<void(Result<Json>)> done) {
  Dispatch([script = std::move(script), done = std::move(done)]() mutable {
    if (g_shell == nullptr || g_shell->view == nullptr) {
      done({nullptr, Error("no window is running")});
      return;
    }
    webkit_web_view_call_async_javascript_function(g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, OnScriptFinished, new ScriptDone(std::move(done)));
  });
}

void ChooseFolder(std::function<void(std::string)> done) {
  Dispatch([done = std::move(done)]() mutable {
    if (g_shell == nullptr || !g_shell->window) {
      done({});
      return;
    }
    ChooseFolderFor(GTK_WINDOW(g_shell->window.get()), g_shell->texts, std::move(done));
  });
}

Error RunWindow(const WindowHost& host, const WindowOptions& options,
                const std::map<std::string, BoundMethod>& methods, std::function<void()> on_started) {
  if (options.width <= 0 || options.height <= 0 || options.min_width < 0 || options.min_height < 0) {
    return Error("the window size must be positive");
  }
  if (g_shell != nullptr) return Error("a window is already running");
  if (!DisplayAvailable()) return Error("cannot open a display for the window");

  if (host.find_embedded_file == nullptr) return Error("the window has no page to show");
  Shell shell;
  shell.host = host;
  shell.methods = methods;
  shell.texts = options.texts;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell.window.reset(GTK_WIDGET(g_object_ref(window)));
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  SetWindowBackground(window, options);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  shell.view = WEBKIT_WEB_VIEW(CreateWebView(shell, options));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_shell = &shell;
  const std::string start = std::string(kPageOrigin) + "/";
  webkit_web_view_load_uri(shell.view, start.c_str());
  gtk_widget_show_all(window);

  if (on_started) {
    std::thread([started = std::move(on_started)] { Guarded("the start-up callback", started); }).detach();
  }
  StartTellingFinishedTasks(options.texts);
  gtk_main();
  StopTellingFinishedTasks();

  g_shell = nullptr;
  shell.view = nullptr;
  return {};
}

// The page brings the task's row up to date at once (the "vexilo:task-finished" event, detail.id)
// rather than at its next poll; the desktop gets its notification. A page that is not loaded
// yet misses the event and asks for the progress when it loads.
void TellPageAndDesktopTaskFinished(const FinishedTask& task) {
  gtk::TellTaskFinished(task);  // the desktop notification (task_notice.h)
  EvaluateScript("window.dispatchEvent(new CustomEvent('vexilo:task-finished', {detail: {id: " +
                     std::to_string(task.id) + "}}));",
                 [](Result<Json>) {});
}

const WindowModule kModule{
    .version = kWindowModuleVersion,
    .display_available = &DisplayAvailable,
    .run_window = &RunWindow,
    .dispatch = &Dispatch,
    .evaluate_script = &EvaluateScript,
    .choose_folder = &ChooseFolder,
    .tell_task_finished = &TellPageAndDesktopTaskFinished,
};

}  // namespace
}  // namespace vexilo::platform::gtk

extern "C" __attribute__((visibility("default"))) const vexilo::platform::WindowModule* vexilo_window_module() {
  return &vexilo::platform::gtk::kModule;
}
