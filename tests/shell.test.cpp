// The whole program: single copy guard and headless serving, on the real executable.
#include <gtest/gtest.h>
#include <signal.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/page_routes.h"
#include "support/process.h"
#include "support/sandbox.h"

using namespace vexilo;

namespace {

// Both display variables are emptied so that a desktop session in which the tests run cannot lend
// the client its display. Copies given the same instance name compete with each other, so tests
// that must not meet pass different names.
std::map<std::string, std::string> Env(const std::string& instance) {
  return {{"VEXILO_INSTANCE_NAME", instance}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

// The tests take this line as the sign that start-up is over. It says nothing of whether the
// process still runs, so callers ask Running() as well.
bool StartedHeadless(const test::Process& client) {
  return client.Stdout().find("is running without a window") != std::string::npos;
}

// A refused connection yields an empty result, which counts as not serving, so this can be polled
// while the client is still starting. The port is fixed: an answer shows that some copy serves,
// not which one.
bool Serving() {
  httplib::Client client("127.0.0.1", 11280);
  client.set_connection_timeout(1);
  auto answer = client.Get("/api/task/list");
  return answer && answer->status == 200;
}

TEST(Shell, SecondCopyEndsQuietlyWhileTheFirstServes) {
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  test::Process first(test::ClientExecutable(), {"--headless"}, work.path(), Env("vexilo-shell-test-a"));
  // The second copy may only start once the first serves; otherwise the two would race and either
  // could be the one that ends.
  ASSERT_TRUE(test::WaitFor(Serving, std::chrono::seconds(20))) << first.Stdout() << first.Stderr();

  auto started = std::chrono::steady_clock::now();
  test::Process second(test::ClientExecutable(), {"--headless"}, work.path(), Env("vexilo-shell-test-a"));
  EXPECT_EQ(second.Wait(std::chrono::seconds(15)), 0);
  auto took = std::chrono::steady_clock::now() - started;
  // The second copy has to spend about a second before it gives up, so an exit at once fails here
  // as much as one that takes ten seconds. The clock starts before the process does, so launching
  // it is included.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  // It prints only what storage start-up prints, and starts nothing.
  EXPECT_EQ(second.Stdout(), "Database connection succeeded!\n");
  EXPECT_EQ(second.Stderr(), "");

  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(Serving());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(std::chrono::seconds(15)), 0);
}

TEST(Shell, OfTwoCopiesStartedTogetherExactlyOneSurvives) {
  // The outcome of a race depends on timing, so it is tried eight times. A new name and a new
  // folder in each round keep a copy from an earlier round out of it.
  for (int round = 0; round < 8; ++round) {
    test::Sandbox work;
    test::PrepareWorkingFolder(work.path());
    std::string name = "vexilo-shell-test-b" + std::to_string(round);
    test::Process a(test::ClientExecutable(), {"--headless"}, work.path(), Env(name));
    test::Process b(test::ClientExecutable(), {"--headless"}, work.path(), Env(name));
    // Settled once one copy has ended and the other has finished starting (or both ended).
    ASSERT_TRUE(test::WaitFor(
        [&] {
          bool a_ended = !a.Running(), b_ended = !b.Running();
          // If a has ended while b is still starting, this stays false, because b may yet end too.
          // It turns true once b prints its headless line. Both having ended also counts as
          // settled, so that case is reported by the survivor count below and not as a timeout.
          return (a_ended && (b_ended || StartedHeadless(b))) || (b_ended && StartedHeadless(a));
        },
        std::chrono::seconds(20)))
        << round;
    int survivors = (a.Running() ? 1 : 0) + (b.Running() ? 1 : 0);
    EXPECT_EQ(survivors, 1) << "round " << round;
    test::Process& ended = a.Running() ? b : a;
    EXPECT_EQ(ended.Wait(std::chrono::seconds(1)), 0) << ended.Stdout() << ended.Stderr();
    // Both are signalled without asking which one lives. The copy that ended is waited for a
    // second time, and its status must still be 0.
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(std::chrono::seconds(15)), 0) << a.Stdout() << a.Stderr();
    EXPECT_EQ(b.Wait(std::chrono::seconds(15)), 0) << b.Stdout() << b.Stderr();
  }
}

TEST(Shell, HeadlessServesTheInterfaceAndTheApi) {
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  // No flag is passed here: the empty display variables alone must lead to headless serving.
  test::Process client(test::ClientExecutable(), {}, work.path(), Env("vexilo-shell-test-c"));
  ASSERT_TRUE(test::WaitFor(Serving, std::chrono::seconds(20))) << client.Stdout() << client.Stderr();
  EXPECT_NE(client.Stdout().find("http://localhost:11280/"), std::string::npos);

  httplib::Client http("127.0.0.1", 11280);
  for (std::string_view route : platform::kPageRoutes) {
    auto page = http.Get(std::string(route));
    ASSERT_TRUE(page) << route;
    EXPECT_EQ(page->status, 200) << route;
    EXPECT_NE(page->body.find("<html"), std::string::npos) << route;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
  // Every asset the page names is served with its type and a long cache lifetime.
  std::string index = http.Get("/")->body;
  size_t at = 0;
  int assets = 0;
  // Each path runs from "/assets/" up to the next double quote. In src="/assets/a.js" the match is
  // at 5 and the quote at 17, giving the 12 characters of /assets/a.js; the search then goes on
  // from 17.
  while ((at = index.find("/assets/", at)) != std::string::npos) {
    size_t end = index.find('"', at);
    std::string path = index.substr(at, end - at);
    auto asset = http.Get(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->status, 200) << path;
    EXPECT_NE(asset->get_header_value("Cache-Control").find("max-age"), std::string::npos);
    ++assets;
    at = end;
  }
  // Without this floor a page that names no asset would pass, as the loop would have checked
  // nothing.
  EXPECT_GE(assets, 1);
  EXPECT_EQ(http.Get("/assets/missing.js")->status, 404);
  EXPECT_EQ(http.Get("/other")->status, 404);
  // The local page's origin is accepted in headless mode.
  auto api = http.Get("/api/get/config", {{"Origin", "http://localhost:11280"}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_EQ(api->get_header_value("Access-Control-Allow-Origin"), "http://localhost:11280");

  // Ctrl+C is tried here, where the other tests send SIGTERM; both must end the client with status
  // 0.
  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(std::chrono::seconds(15)), 0);
}


// The libraries only the window needs, as they appear in a process's memory map.
std::vector<std::string> WindowLibrariesMapped(int pid) {
  // Linux lists each mapping with the path of its file. For a process that has gone nothing can be
  // read and the result is empty, the same as for a process without these libraries, so the caller
  // first makes sure that the client runs.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* name : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libvexilo-window"}) {
      // A library is mapped in several pieces, each with its own line, so a name already found is
      // not added again.
      if (line.find(name) != std::string::npos &&
          std::find(found.begin(), found.end(), name) == found.end()) {
        found.push_back(name);
      }
    }
  }
  return found;
}

// Headless, asked for or for want of a display, never loads the window's libraries; a
// display named but a window module missing still serves, and says why it has no window.
TEST(Shell, HeadlessNeverMapsTheWindowLibraries) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* display;
    bool without_module;
  };
  // The first case names a display too, so only the flag can be what keeps the window away. The
  // third names one without the flag, so the client does try for its window and has to fall back.
  const Case cases[] = {
      {"asked for", {"--headless"}, ":7", false},
      {"no display", {}, "", false},
      {"module missing", {}, ":7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox work;
    test::PrepareWorkingFolder(work.path());
    std::filesystem::path program = test::ClientExecutable();
    if (c.without_module) {
      // The executable alone, without the module staged beside it.
      std::filesystem::copy_file(program, work / "vexilo-client");
      program = work / "vexilo-client";
    }
    auto env = Env("vexilo-shell-test-d");
    env["DISPLAY"] = c.display;
    test::Process client(program, c.args, work.path(), env);
    // An early exit also ends the wait, so a client that fails is reported at once by the next
    // check, with its output.
    ASSERT_TRUE(test::WaitFor([&] { return StartedHeadless(client) || !client.Running(); },
                              std::chrono::seconds(20)))
        << client.Stdout() << client.Stderr();
    ASSERT_TRUE(client.Running()) << client.Stdout() << client.Stderr();
    EXPECT_TRUE(test::WaitFor(Serving, std::chrono::seconds(20)));
    // The map is read only after the client serves, when a library loaded during start-up would
    // already be in it.
    EXPECT_EQ(WindowLibrariesMapped(client.pid()), std::vector<std::string>{});
    if (c.without_module) {
      EXPECT_NE(client.Stderr().find("cannot load the window module"), std::string::npos) << client.Stderr();
    }
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(std::chrono::seconds(15)), 0);
  }
}

}  // namespace
