// The desktop window and the embedded interface. The window tests run the real window in a
// child process (this binary again, in the helper test below) on a private Xvfb display
// with openbox as window manager, and look at it from outside with the X11 tools.
#include "platform/window.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/page_origin.h"
#include "platform/embedded.h"
#include "platform/page_routes.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "base/version.h"

namespace vexilo::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTitle = std::string("Vexilo客户端 - ") + kVersion;
constexpr const char* kChildVariable = "VEXILO_WINDOW_CHILD";
constexpr const char* kProbePrefix = "probe: ";
// What else the child does once its page is up: "" (the probe, then reporting drops),
// "chooser" (asks for a folder twice) or "notice" (a task finishes while it runs).
constexpr const char* kModeVariable = "VEXILO_WINDOW_CHILD_MODE";

// ---- Embedded files ---------------------------------------------------------------------

TEST(EmbeddedFiles, ListIsSortedAndEveryFileIsFoundByItsPath) {
  const auto files = EmbeddedFiles();
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
  for (const EmbeddedFile& file : files) {
    SCOPED_TRACE(std::string(file.path));
    EXPECT_EQ(file.path.front(), '/');
    EXPECT_FALSE(file.data.empty());
    EXPECT_FALSE(file.mime_type.empty());
    EXPECT_EQ(FindEmbeddedFile(file.path), &file);
  }
}

TEST(EmbeddedFiles, IndexIsHtmlAndTheAssetsCarryTheirTypes) {
  const EmbeddedFile* index = FindEmbeddedFile("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  EXPECT_NE(index->data.find("charset=\"UTF-8\""), std::string_view::npos) << "the page must declare UTF-8";

  // Whatever is embedded (the interface or the placeholder), its stylesheets and scripts
  // must be served with their own types, or the browser refuses them.
  const std::vector<std::pair<std::string, std::string>> types = {
      {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"}, {".woff2", "font/woff2"}};
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    for (const auto& [ext, type] : types) {
      if (file.path.ends_with(ext)) {
        EXPECT_EQ(file.mime_type, type) << file.path;
      }
    }
  }
}

TEST(EmbeddedFiles, OnlyExactFilePathsAreFound) {
  for (const char* path : {"", "/", "index.html", "/index.htm", "/index.html/", "/assets", "/assets/",
                           "/../index.html", "/./index.html", "//index.html", "/INDEX.HTML"}) {
    EXPECT_EQ(FindEmbeddedFile(path), nullptr) << path;
  }
}

TEST(EmbeddedFiles, DataIsTheFileOnDisk) {
  // The build embeds frontend/dist when it exists and the build uses it, else the placeholder.
  const fs::path placeholder = fs::path(VEXILO_SOURCE_DIR) / "src/platform/placeholder";
  const fs::path dist = fs::path(VEXILO_SOURCE_DIR) / "frontend/dist";
  for (const fs::path& root : {dist, placeholder}) {
    if (!fs::exists(root / "index.html")) continue;
    const std::string index = test::ReadFile(root / "index.html");
    if (FindEmbeddedFile("/index.html")->data != index) continue;
    for (const EmbeddedFile& file : EmbeddedFiles()) {
      EXPECT_EQ(file.data, test::ReadFile(root / fs::path(file.path).relative_path())) << file.path;
    }
    return;
  }
  ADD_FAILURE() << "the embedded index.html matches neither frontend/dist nor the placeholder";
}

// ---- The window, as the child process runs it -------------------------------------------

// Methods for the page to call, each showing one property of the binding.
std::map<std::string, BoundMethod> TestMethods(std::thread::id window_thread) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  return {
      {"Echo", [](const json& args) { return args; }},
      {"OnWorker", [window_thread](const json&) { return std::this_thread::get_id() != window_thread; }},
      {"Fail", [](const json&) -> json { throw std::runtime_error("boom"); }},
      // Holds its call until Release: other calls must complete meanwhile.
      {"Block",
       [gate](const json&) -> json {
         std::unique_lock lock(gate->mutex);
         return gate->cv.wait_for(lock, 30s, [&] { return gate->open; }) ? "released" : "timed out";
       }},
      {"Release",
       [gate](const json&) -> json {
         std::lock_guard lock(gate->mutex);
         gate->open = true;
         gate->cv.notify_all();
         return nullptr;
       }},
      // As the program binds it: waits for the user's answer in the folder chooser.
      {"ChooseFolder",
       [](const json&) -> json {
         auto chosen = std::make_shared<std::promise<std::string>>();
         auto future = chosen->get_future();
         ChooseFolder([chosen](std::string folder) { chosen->set_value(std::move(folder)); });
         return future.get();
       }},
  };
}

// The page's routes, then paths that are none of them.
std::vector<std::string> ProbedPaths() {
  std::vector<std::string> paths(std::begin(kPageRoutes), std::end(kPageRoutes));
  paths.insert(paths.end(), {"/index.html", "/nope", "/assets/missing.js", "/setting/x"});
  return paths;
}

std::string ProbeScript(int cors_port) {
  return R"JS(
const out = {};
out.href = location.href;
out.origin = location.origin;
out.secure = window.isSecureContext;
out.methods = Object.keys(window.App).sort();
out.echo = await App.Echo('Vexilo客户端', 1, 9007199254740991, [true, null], {k: 'v'});
out.noArgs = await App.Echo();
out.onWorker = await App.OnWorker();
out.fail = await App.Fail().then(() => 'resolved', e => 'rejected: ' + (e && e.message || e));
const blocked = App.Block();
out.meanwhile = await App.Echo('meanwhile');
await App.Release();
out.block = await blocked;
const get = async path => {
  const r = await fetch(path);
  return [r.status, r.headers.get('content-type'), (await r.text()).includes('<html')];
};
out.routes = {};
for (const path of )JS" +
         json(ProbedPaths()).dump() + R"JS()
  out.routes[path] = await get(path);
out.cors = await fetch('http://localhost:)JS" +
         std::to_string(cors_port) + R"JS(/origin').then(r => r.text(), e => 'failed: ' + e);
return out;
)JS";
}

Result<json> Evaluate(const std::string& script) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto future = promise->get_future();
  EvaluateScript(script, [promise](Result<json> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(60s) != std::future_status::ready) return {nullptr, Error("the script did not finish")};
  return future.get();
}

// Opens the window as the program does and prints the probe's findings on stdout; exits
// with 0 when the window was closed normally, 2 when it could not run.
int RunChildWindow() {
  // A server standing in for the API server: it shows which Origin the page's requests carry.
  test::LoopbackServer server([](httplib::Server& routes) {
    routes.Get("/origin", [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("Access-Control-Allow-Origin", kPageOrigin);
      response.set_content(request.get_header_value("Origin"), "text/plain");
    });
  });
  const int port = server.port();

  const std::string mode = std::getenv(kModeVariable) != nullptr ? std::getenv(kModeVariable) : "";
  auto started = [port, mode] {
    Result<json> result;
    // Scripts sent before the page is committed would run in the initial blank document.
    test::WaitFor(
        [&] {
          result = Evaluate("return location.href + ' ' + document.readyState");
          return !result.error && result.value == std::string(kPageOrigin) + "/ complete";
        },
        120s);
    if (mode == "chooser") {
      for (int i = 0; i < 2; ++i) {
        result = Evaluate("return await App.ChooseFolder()");
        std::printf("chosen: %s\n", result.error ? result.error.message().c_str() : result.value.dump().c_str());
        std::fflush(stdout);
      }
    } else if (mode == "english") {
      // The window in English: the page hears it first among its languages, and the chooser
      // speaks it.
      result = Evaluate("return navigator.languages");
      std::printf("languages: %s\n", result.error ? result.error.message().c_str() : result.value.dump().c_str());
      std::fflush(stdout);
      result = Evaluate("return await App.ChooseFolder()");
      std::printf("chosen: %s\n", result.error ? result.error.message().c_str() : result.value.dump().c_str());
      std::fflush(stdout);
    } else if (mode == "notice") {
      // A task that finishes while the window runs, told twice as two workers might. The page
      // hears it each time, so the upload view can bring the task's row up to date.
      Evaluate("window.finished = []; addEventListener('vexilo:task-finished', e => finished.push(e.detail.id))");
      const FinishedTask summer{7, "/home/user/Pictures/Summer 2024/", 2, 1, 0, {}};
      TellTaskFinished(summer);
      TellTaskFinished(summer);
      test::WaitFor(
          [&] {
            result = Evaluate("return window.finished");
            return !result.error && result.value.size() == 2;
          },
          20s);
      std::printf("finished: %s\n", result.error ? result.error.message().c_str() : result.value.dump().c_str());
      std::fflush(stdout);
    } else if (mode.empty()) {
      result = Evaluate(ProbeScript(port));
      json report = result.error ? json{{"error", result.error.message()}} : result.value;
      std::printf("%s%s\n", kProbePrefix, report.dump().c_str());
      std::fflush(stdout);
    }
    // Folders and images dropped on the window reach the page as events; each is reported
    // with the page's address at that moment. The links the page lists once it has uploaded
    // dropped images are reported as they change.
    Evaluate(
        "window.drops = []; addEventListener('vexilo:folder-dropped', e => drops.push(e.detail.path));"
        "window.imageDrops = []; addEventListener('vexilo:images-dropped', e => imageDrops.push(e.detail.paths));");
    json links = json::array();
    for (;;) {
      result = Evaluate(
          "return [location.href, window.drops ? drops.splice(0) : [], window.imageDrops ? imageDrops.splice(0) : [],"
          " [...document.querySelectorAll('.quick-url')].map(e => e.textContent)]");
      if (result.error) break;
      const json& value = result.value;
      if (!value[1].empty()) std::printf("drops: %s\n", json::array({value[0], value[1]}).dump().c_str());
      if (!value[2].empty()) std::printf("images: %s\n", json::array({value[0], value[2]}).dump().c_str());
      if (value[3] != links) {
        links = value[3];
        std::printf("links: %s\n", links.dump().c_str());
      }
      std::fflush(stdout);
      std::this_thread::sleep_for(200ms);
    }
  };
  // The staged module, the one the program loads from beside itself.
  if (Error error = LoadWindowModule(std::string(VEXILO_BINARY_DIR) + "/stage/libvexilo-window.so")) {
    std::printf("error: %s\n", error.message().c_str());
    return 2;
  }
  // A task that finished before the window opened is never told.
  if (mode == "notice") TellTaskFinished({6, "/home/user/Pictures/old", 4, 0, 0, {}});
  WindowOptions options;
  options.title = kTitle;
  if (mode == "english") options.language = "en";
  const Error error = RunWindow(options, TestMethods(std::this_thread::get_id()), started);
  if (error) {
    std::printf("error: %s\n", error.message().c_str());
    return 2;
  }
  std::printf("closed\n");
  return 0;
}

TEST(WindowHelper, DISABLED_RunWindow) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs only as the window tests' child process";
  std::fflush(stdout);
  std::exit(RunChildWindow());
}

// ---- The window, seen from outside ------------------------------------------------------

std::optional<std::string> MissingTool() {
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "wmctrl", "import"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) return tool;
  }
  return std::nullopt;
}

// A private X display with a window manager: Xvfb alone enforces no size hints, and a
// display of our own keeps other tests' windows out of the way.
class Desktop {
 public:
  Desktop() {
    xvfb_ = std::make_unique<test::Process>(
        "/usr/bin/env", std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                                 "-nolisten", "tcp"},
        fs::temp_directory_path());
    // Xvfb picks a free display number and writes it, with a line feed, to standard output.
    std::string out;
    if (!test::WaitFor(
            [&] {
              out = xvfb_->Stdout();
              return out.size() > 1 && out.back() == '\n';
            },
            30s)) {
      throw std::runtime_error("Xvfb did not start: " + xvfb_->Stderr());
    }
    display_ = ":" + out.substr(0, out.size() - 1);
    wm_ = std::make_unique<test::Process>("/usr/bin/env", std::vector<std::string>{"openbox", "--sm-disable"},
                                          fs::temp_directory_path(), Env());
    if (!test::WaitFor([&] { return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                                    std::string::npos; },
                       30s)) {
      throw std::runtime_error("openbox did not start: " + wm_->Stderr());
    }
  }

  std::map<std::string, std::string> Env() const { return {{"DISPLAY", display_}}; }

  // Runs an X11 tool on this display and returns its standard output.
  std::string Run(const std::vector<std::string>& command) const {
    test::Process tool("/usr/bin/env", command, fs::temp_directory_path(), Env());
    if (tool.Wait(30s) != 0) return "";
    return tool.Stdout();
  }

  // The id of the first visible window that `xdotool search` finds with these criteria, once
  // one is there; "" when none comes within the timeout.
  std::string WaitForWindow(const std::vector<std::string>& criteria, std::chrono::milliseconds timeout) const {
    std::vector<std::string> command = {"xdotool", "search", "--onlyvisible"};
    command.insert(command.end(), criteria.begin(), criteria.end());
    std::string id;
    test::WaitFor(
        [&] {
          const std::string out = Run(command);
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        timeout);
    return id;
  }

  static Desktop& Get() {
    static Desktop desktop;
    return desktop;
  }

 private:
  std::unique_ptr<test::Process> xvfb_, wm_;
  std::string display_;
};

// The window running in a child process, found on the display by its process id.
class WindowProcess {
 public:
  explicit WindowProcess(std::map<std::string, std::string> env) {
    env[kChildVariable] = "1";
    // WebKit and GTK keep caches for the life of the process, which LeakSanitizer would
    // report at exit; the child is checked for memory errors, not for those.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    process_ = std::make_unique<test::Process>(
        fs::read_symlink("/proc/self/exe"),
        std::vector<std::string>{"--gtest_also_run_disabled_tests", "--gtest_filter=WindowHelper.DISABLED_RunWindow"},
        fs::temp_directory_path(), env);
  }

  test::Process& process() { return *process_; }

  // The probe's findings, once the page has run it.
  json Probe() {
    std::string line;
    test::WaitFor(
        [&] {
          const std::string out = process_->Stdout();
          const auto at = out.find(kProbePrefix);
          const auto end = at == std::string::npos ? at : out.find('\n', at);
          if (end == std::string::npos) return false;
          line = out.substr(at + std::string(kProbePrefix).size(), end - at - std::string(kProbePrefix).size());
          return true;
        },
        180s);
    return json::parse(line, nullptr, false);
  }

  std::string WindowId(const Desktop& desktop) {
    return desktop.WaitForWindow({"--pid", std::to_string(process_->pid())}, 60s);
  }

 private:
  std::unique_ptr<test::Process> process_;
};

std::pair<int, int> WindowSize(const Desktop& desktop, const std::string& id) {
  const std::string info = desktop.Run({"xwininfo", "-id", id});
  auto field = [&](const std::string& name) {
    const auto at = info.find(name);
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + name.size());
  };
  return {field("Width: "), field("Height: ")};
}

// Resizes through the window manager, as dragging the border does, and returns the size
// the window settles at.
std::pair<int, int> ResizeTo(const Desktop& desktop, const std::string& id, int width, int height) {
  desktop.Run({"xdotool", "windowsize", id, std::to_string(width), std::to_string(height)});
  std::pair<int, int> size;
  // The window manager may refuse the request outright, leaving nothing to wait for.
  test::WaitFor(
      [&] {
        size = WindowSize(desktop, id);
        return size == std::pair{width, height};
      },
      3s);
  return size;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto tool = MissingTool()) {
      skip_reason_ = "needs " + *tool + " (scripts/install-deps.sh --test)";
      return;
    }
    window_ = new WindowProcess(Desktop::Get().Env());
    probe_ = new json(window_->Probe());
    id_ = new std::string(window_->WindowId(Desktop::Get()));
  }
  static void TearDownTestSuite() {
    delete window_;
    delete probe_;
    delete id_;
    window_ = nullptr;
    probe_ = nullptr;
    id_ = nullptr;
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(probe_->is_object()) << "no probe report; child output:\n"
                                     << window_->process().Stdout() << window_->process().Stderr();
    ASSERT_FALSE(id_->empty()) << "the window never appeared";
  }

  static const Desktop& desktop() { return Desktop::Get(); }

  static inline std::string skip_reason_;
  static inline WindowProcess* window_ = nullptr;
  static inline json* probe_ = nullptr;
  static inline std::string* id_ = nullptr;
};

TEST_F(WindowTest, HasTheTitleAndTheMinimumSizeHint) {
  const std::string name = desktop().Run({"xprop", "-id", *id_, "_NET_WM_NAME"});
  EXPECT_NE(name.find("\"" + kTitle + "\""), std::string::npos) << name;
  const std::string hints = desktop().Run({"xprop", "-id", *id_, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 1024 by 768"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  const std::string actions = desktop().Run({"xprop", "-id", *id_, "_NET_WM_ALLOWED_ACTIONS"});
  for (const char* action : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
                             "_NET_WM_ACTION_CLOSE"}) {
    EXPECT_NE(actions.find(action), std::string::npos) << actions;
  }
}

TEST_F(WindowTest, OpensAtStartSizeGrowsAndRefusesToShrink) {
  EXPECT_EQ(WindowSize(desktop(), *id_), (std::pair{1024, 768}));
  EXPECT_EQ(ResizeTo(desktop(), *id_, 600, 400), (std::pair{1024, 768}));
  EXPECT_EQ(ResizeTo(desktop(), *id_, 1100, 820), (std::pair{1100, 820}));
  EXPECT_EQ(ResizeTo(desktop(), *id_, 1000, 900), (std::pair{1024, 900}));

  desktop().Run({"wmctrl", "-i", "-r", *id_, "-b", "add,maximized_vert,maximized_horz"});
  std::pair<int, int> size;
  EXPECT_TRUE(test::WaitFor([&] {
    size = WindowSize(desktop(), *id_);
    return size.first == 1280 && size.second > 900;
  })) << size.first << " x " << size.second;
  desktop().Run({"wmctrl", "-i", "-r", *id_, "-b", "remove,maximized_vert,maximized_horz"});
}

TEST_F(WindowTest, PageCallsTheBoundMethodsOffTheWindowThread) {
  const json& p = *probe_;
  EXPECT_EQ(p.value("href", ""), std::string(kPageOrigin) + "/");
  EXPECT_EQ(p["methods"], json({"Block", "ChooseFolder", "Echo", "Fail", "OnWorker", "Release"}));
  EXPECT_EQ(p["echo"], json::parse(R"(["Vexilo客户端", 1, 9007199254740991, [true, null], {"k": "v"}])"));
  EXPECT_EQ(p["noArgs"], json::array());
  EXPECT_EQ(p["onWorker"], true);
  EXPECT_EQ(p["fail"], "rejected: boom");
  // Block held its call until Release: Echo answering meanwhile shows calls overlap and
  // the window keeps serving the page while one of them waits.
  EXPECT_EQ(p["meanwhile"], json::array({"meanwhile"}));
  EXPECT_EQ(p["block"], "released");
}

TEST_F(WindowTest, PageOriginIsSecureAndReachesTheApiServerAcrossOrigins) {
  const json& p = *probe_;
  EXPECT_EQ(p["origin"], kPageOrigin);
  EXPECT_EQ(p["secure"], true);
  // The loopback server answered with Access-Control-Allow-Origin: the page origin, so the
  // page could read the answer, which is the Origin its request carried.
  EXPECT_EQ(p["cors"], kPageOrigin);
}

TEST_F(WindowTest, ServesTheIndexAtPageRoutesAndNotFoundElsewhere) {
  const json& routes = (*probe_)["routes"];
  const json index = json::array({200, "text/html; charset=utf-8", true});
  for (std::string_view route : kPageRoutes) EXPECT_EQ(routes[std::string(route)], index) << route;
  EXPECT_EQ(routes["/index.html"], index);
  for (const char* path : {"/nope", "/assets/missing.js", "/setting/x"}) {
    EXPECT_EQ(routes[path][0], 404) << path;
  }
}

// The colours of a screenshot of the window, one entry per pixel.
std::vector<uint32_t> Screenshot(const Desktop& desktop, const std::string& id) {
  const std::string ppm = desktop.Run({"import", "-window", id, "-depth", "8", "ppm:-"});
  // P6 header: magic, width, height, maximum, then one whitespace byte.
  std::istringstream header(ppm);
  std::string magic;
  std::size_t width = 0, height = 0, maximum = 0;
  if (!(header >> magic >> width >> height >> maximum) || magic != "P6" || maximum != 255) return {};
  const std::size_t count = width * height;
  const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
  if (ppm.size() < start + 3 * count) return {};
  std::vector<uint32_t> pixels(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* rgb = reinterpret_cast<const unsigned char*>(ppm.data() + start + 3 * i);
    pixels[i] = (uint32_t{rgb[0]} << 16) | (uint32_t{rgb[1]} << 8) | rgb[2];
  }
  return pixels;
}

TEST_F(WindowTest, ScreenshotShowsThePagePainted) {
  // Until the page paints, the window is one flat #1B2636; the page brings its own
  // background and text, and text brings many shades of anti-aliasing.
  std::size_t colours = 0, background = 0, total = 0;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const auto pixels = Screenshot(desktop(), *id_);
        colours = std::set<uint32_t>(pixels.begin(), pixels.end()).size();
        background = std::count(pixels.begin(), pixels.end(), 0x1B2636u);
        total = pixels.size();
        return total > 0 && colours > 16 && background < total / 2;
      },
      60s))
      << total << " pixels, " << colours << " colours, " << background << " of #1B2636";
}

TEST_F(WindowTest, RightClickOpensNoBrowserMenu) {
  const auto visible = [&] { return desktop().Run({"xdotool", "search", "--onlyvisible", "--name", ".*"}); };
  const std::string before = visible();
  desktop().Run({"xdotool", "mousemove", "--window", *id_, "500", "400", "click", "3"});
  // WebKit's menu would map windows of its own within moments of the click.
  EXPECT_FALSE(test::WaitFor([&] { return visible() != before; }, 2s)) << before << "\n" << visible();
  desktop().Run({"xdotool", "key", "Escape"});
}

// ---- Picking and dropping folders, the task-finished notice -------------------------------

// The first line of the child's output that starts with prefix, without it; "" until then.
std::string OutputLine(test::Process& process, const std::string& prefix, size_t skip = 0) {
  const std::string out = process.Stdout();
  size_t at = 0;
  for (;;) {
    at = out.find(prefix, at);
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) return "";
    if (skip-- == 0) return out.substr(at + prefix.size(), end - at - prefix.size());
    at = end;
  }
}

TEST(WindowFolderTest, ChooserAnswersWithTheFolderPickedOrNothingWhenCancelled) {
  if (auto tool = MissingTool()) GTEST_SKIP() << "needs " << *tool << " (scripts/install-deps.sh --test)";
  test::Sandbox home;
  fs::create_directories(home / "Pictures/Summer 2024");
  Desktop& desktop = Desktop::Get();
  auto env = desktop.Env();
  env[kModeVariable] = "chooser";
  env["HOME"] = home.path().string();
  env["GTK_USE_PORTAL"] = "0";
  WindowProcess window(env);
  const auto dialog = [&] { return desktop.WaitForWindow({"--name", "^选择文件夹$"}, 60s); };
  std::string id = dialog();
  ASSERT_FALSE(id.empty()) << window.process().Stdout() << window.process().Stderr();
  // Typing a path opens the chooser's location field; Enter goes into the folder, and the
  // chooser's default answer then picks it.
  const std::string wanted = (home / "Pictures/Summer 2024").string();
  desktop.Run({"xdotool", "windowactivate", "--sync", id});
  desktop.Run({"xdotool", "key", "ctrl+l"});
  desktop.Run({"xdotool", "type", "--delay", "20", wanted + "/"});
  std::this_thread::sleep_for(500ms);
  desktop.Run({"xdotool", "key", "Return"});
  std::string chosen;
  auto pressed = std::chrono::steady_clock::now();
  test::WaitFor(
      [&] {
        chosen = OutputLine(window.process(), "chosen: ");
        // Still open after a while: the first Enter only went into the folder.
        if (chosen.empty() && std::chrono::steady_clock::now() - pressed > 2s) {
          desktop.Run({"xdotool", "key", "Return"});
          pressed = std::chrono::steady_clock::now();
        }
        return !chosen.empty();
      },
      30s);
  EXPECT_EQ(chosen, json(wanted).dump()) << window.process().Stderr();

  // The second question: cancelled with Escape.
  id = dialog();
  ASSERT_FALSE(id.empty());
  desktop.Run({"xdotool", "key", "Escape"});
  test::WaitFor([&] { return !OutputLine(window.process(), "chosen: ", 1).empty(); }, 30s);
  EXPECT_EQ(OutputLine(window.process(), "chosen: ", 1), "\"\"");
}

TEST(WindowFolderTest, AnEnglishWindowTellsItsPageAndSpeaksEnglishInTheChooser) {
  if (auto tool = MissingTool()) GTEST_SKIP() << "needs " << *tool << " (scripts/install-deps.sh --test)";
  test::Sandbox home;
  Desktop& desktop = Desktop::Get();
  auto env = desktop.Env();
  env[kModeVariable] = "english";
  env["HOME"] = home.path().string();
  env["GTK_USE_PORTAL"] = "0";
  WindowProcess window(env);
  std::string languages;
  test::WaitFor([&] { return !(languages = OutputLine(window.process(), "languages: ")).empty(); }, 120s);
  const json listed = json::parse(languages, nullptr, false);
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << languages << window.process().Stderr();
  EXPECT_EQ(listed[0].get<std::string>().rfind("en", 0), 0u) << languages;
  const std::string id = desktop.WaitForWindow({"--name", "^Choose a folder$"}, 60s);
  ASSERT_FALSE(id.empty()) << window.process().Stdout() << window.process().Stderr();
  desktop.Run({"xdotool", "windowactivate", "--sync", id});
  desktop.Run({"xdotool", "key", "Escape"});
  test::WaitFor([&] { return !OutputLine(window.process(), "chosen: ").empty(); }, 30s);
  EXPECT_EQ(OutputLine(window.process(), "chosen: "), "\"\"");
}

// Drags the paths from a drag source window onto the client's window, as a file manager does.
void DragOnto(const Desktop& desktop, const std::string& target, const std::vector<std::string>& paths) {
  auto env = desktop.Env();
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  test::Process source(VEXILO_DRAG_SOURCE, paths, fs::temp_directory_path(), env);
  const std::string id = desktop.WaitForWindow({"--name", "^drag-source$"}, 30s);
  ASSERT_FALSE(id.empty()) << source.Stderr();
  desktop.Run({"xdotool", "windowmove", "--sync", id, "1060", "800"});
  desktop.Run({"xdotool", "windowmove", "--sync", target, "0", "0"});
  desktop.Run({"xdotool", "mousemove", "--sync", "1160", "900", "mousedown", "1"});
  // Moves in steps, as a hand does: the source starts its drag past a threshold, and the
  // target learns the drag's types while the pointer crosses it.
  for (int step = 1; step <= 10; ++step) {
    desktop.Run({"xdotool", "mousemove", "--sync", std::to_string(1160 - step * 66), std::to_string(900 - step * 50)});
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);
  desktop.Run({"xdotool", "mouseup", "1"});
  std::this_thread::sleep_for(1s);
}

TEST_F(WindowTest, DroppedFoldersReachThePageWhichStaysWhereItIs) {
  test::Sandbox files;
  fs::create_directories(files / "album");
  fs::create_directories(files / "other");
  test::WriteFile(files / "other/notes.txt", "not a photo");
  test::WriteFile(files / "other/photo.jpg", "a photo, by its name");
  struct Case {
    std::vector<std::string> dropped;
    std::string folder;
  };
  const Case cases[] = {
      {{(files / "album").string()}, (files / "album").string()},
      // A file that is no image names its folder; among several items the first folder
      // wins, also over images.
      {{(files / "other/notes.txt").string()}, (files / "other").string()},
      {{(files / "other/notes.txt").string(), (files / "album").string()}, (files / "album").string()},
      {{(files / "other/photo.jpg").string(), (files / "album").string()}, (files / "album").string()},
  };
  size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped.front());
    DragOnto(desktop(), *id_, c.dropped);
    std::string line;
    test::WaitFor([&] { return !(line = OutputLine(window_->process(), "drops: ", reported)).empty(); }, 20s);
    ASSERT_FALSE(line.empty()) << window_->process().Stderr();
    ++reported;
    // The page's address after the drop, and the folders the drop brought.
    EXPECT_EQ(json::parse(line), json::array({std::string(kPageOrigin) + "/", json::array({c.folder})}));
  }
}

// The images of a drop go to the page as their paths, and the page posts them to the API
// server, which reads the files; here a stand-in on the API's port records what it is sent.
TEST_F(WindowTest, DroppedImageFilesAreUploadedByPathAndTheirLinksListed) {
  test::Sandbox files;
  fs::create_directories(files / "shots");
  const std::vector<std::string> images = {(files / "shots/第一 张.png").string(), (files / "shots/b.JPG").string()};
  for (const std::string& image : images) test::WriteFile(image, "the route reads it, not the page");
  test::WriteFile(files / "shots/notes.txt", "no image");

  struct Upload {
    std::vector<std::string> paths, files;
    std::string format, origin;
  };
  std::mutex mutex;
  std::vector<Upload> uploads;
  std::unique_ptr<test::LoopbackServer> api;
  try {
    api = std::make_unique<test::LoopbackServer>(
        [&](httplib::Server& routes) {
          // The page's form needs no preflight; answered all the same, as the API server does.
          routes.Options("/api/upload", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Access-Control-Allow-Origin", kPageOrigin);
            response.set_header("Access-Control-Allow-Methods", "POST");
            response.set_header("Access-Control-Allow-Headers", "*");
          });
          routes.Post("/api/upload", [&](const httplib::Request& request, httplib::Response& response) {
            Upload upload{{}, {}, request.get_file_value("format").content, request.get_header_value("Origin")};
            json data = json::array();
            for (const auto& [name, part] : request.files) {
              if (name == "files") upload.files.push_back(part.filename);
              if (name != "path") continue;
              upload.paths.push_back(part.content);
              const std::string file = fs::path(part.content).filename().string();
              data.push_back({{"name", file}, {"state", 2}, {"url", "https://img.example/" + file},
                              {"thumbnail_url", ""}, {"link", "https://img.example/" + file}, {"error", ""}});
            }
            {
              std::lock_guard lock(mutex);
              uploads.push_back(upload);
            }
            response.set_header("Access-Control-Allow-Origin", kPageOrigin);
            response.set_content(json{{"code", 200}, {"msg", "success"}, {"data", data}}.dump(), "application/json");
          });
        },
        11280);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }

  const size_t folders_before = [&] {
    size_t count = 0;
    while (!OutputLine(window_->process(), "drops: ", count).empty()) ++count;
    return count;
  }();
  DragOnto(desktop(), *id_, {images[0], (files / "shots/notes.txt").string(), images[1]});

  std::string line;
  ASSERT_TRUE(test::WaitFor([&] { return !(line = OutputLine(window_->process(), "images: ")).empty(); }, 20s))
      << window_->process().Stderr();
  // Only the images, in the order dropped; the page stays where it is.
  EXPECT_EQ(json::parse(line), json::array({std::string(kPageOrigin) + "/", json::array({images})}));
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::lock_guard lock(mutex);
        return !uploads.empty();
      },
      30s))
      << window_->process().Stderr();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].paths, images);
    EXPECT_TRUE(uploads[0].files.empty());
    EXPECT_EQ(uploads[0].format, "url");
    EXPECT_EQ(uploads[0].origin, kPageOrigin);
  }
  const json links = json::array({"https://img.example/第一 张.png", "https://img.example/b.JPG"});
  EXPECT_TRUE(test::WaitFor(
      [&] {
        for (size_t i = 0; !(line = OutputLine(window_->process(), "links: ", i)).empty(); ++i) {
          if (json::parse(line, nullptr, false) == links) return true;
        }
        return false;
      },
      20s))
      << window_->process().Stdout();
  // A drop of images fills no upload path.
  EXPECT_EQ(OutputLine(window_->process(), "drops: ", folders_before), "");
}

TEST(WindowNoticeTest, AFinishedTaskIsToldOnceThroughTheSessionBus) {
  if (auto tool = MissingTool()) GTEST_SKIP() << "needs " << *tool << " (scripts/install-deps.sh --test)";
  if (std::system("command -v dbus-daemon >/dev/null 2>&1 && command -v dbus-monitor >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs dbus-daemon and dbus-monitor (scripts/install-deps.sh --test)";
  }
  // A session bus of the test's own, and a monitor recording every call to the desktop's
  // notification service on it.
  test::Process bus("/usr/bin/env", {"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                    fs::temp_directory_path());
  std::string address;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        address = bus.Stdout();
        return !address.empty() && address.back() == '\n';
      },
      30s))
      << bus.Stderr();
  address.pop_back();
  test::Process monitor("/usr/bin/env",
                        {"dbus-monitor", "--address", address, "interface='org.freedesktop.Notifications'"},
                        fs::temp_directory_path());
  ASSERT_TRUE(test::WaitFor([&] { return monitor.Stdout().find("NameAcquired") != std::string::npos; }, 30s))
      << monitor.Stderr();

  auto env = Desktop::Get().Env();
  env[kModeVariable] = "notice";
  env["DBUS_SESSION_BUS_ADDRESS"] = address;
  WindowProcess window(env);
  EXPECT_TRUE(test::WaitFor([&] { return monitor.Stdout().find("上传完成") != std::string::npos; }, 60s))
      << monitor.Stdout() << window.process().Stderr();
  // A moment more: the task is not told twice, the earlier one never.
  std::this_thread::sleep_for(3s);
  const std::string seen = monitor.Stdout();
  size_t notices = 0;
  for (size_t at = 0; (at = seen.find("member=Notify", at)) != std::string::npos; ++at) ++notices;
  EXPECT_EQ(notices, 1u) << seen;
  EXPECT_NE(seen.find("Summer 2024：上传成功 2 张，失败 1 张"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("old："), std::string::npos) << seen;
  std::string heard;
  test::WaitFor([&] { return !(heard = OutputLine(window.process(), "finished: ")).empty(); }, 30s);
  EXPECT_EQ(heard, "[7,7]") << window.process().Stdout();
}

TEST(WindowCloseTest, CloseRequestEndsTheProcessWithStatusZero) {
  if (auto tool = MissingTool()) GTEST_SKIP() << "needs " << *tool << " (scripts/install-deps.sh --test)";
  Desktop& desktop = Desktop::Get();
  WindowProcess window(desktop.Env());
  const std::string id = window.WindowId(desktop);
  ASSERT_FALSE(id.empty()) << window.process().Stderr();
  // A close request through the window manager, as the title bar's close button sends.
  desktop.Run({"wmctrl", "-i", "-c", id});
  EXPECT_EQ(window.process().Wait(60s), 0) << window.process().Stderr();
  EXPECT_NE(window.process().Stdout().find("closed\n"), std::string::npos) << window.process().Stdout();
}

TEST(WindowCloseTest, NoDisplayIsAnErrorNotACrash) {
  WindowProcess window({{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(window.process().Wait(60s), 2) << window.process().Stderr();
  EXPECT_NE(window.process().Stdout().find("error: cannot open a display"), std::string::npos)
      << window.process().Stdout();
}

}  // namespace
}  // namespace vexilo::platform
