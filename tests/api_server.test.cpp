// The local API server over real loopback HTTP: routes, CORS and its guards, form parsing,
// body limits, the access log and the thread pool. What each handler does is tested on the
// handler itself, without a socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/page_origin.h"
#include "api/server.h"
#include "model/config.h"
#include "net/deletion_request.h"
#include "net/download.h"
#include "net/link_check.h"
#include "platform/page_routes.h"
#include "platform/peer_owner.h"
#include "support/api_client.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/test_database.h"

using namespace vexilo;
using test::ApiHarness;
using test::RawConnection;

// The peak-memory checks measure what the server keeps. AddressSanitizer holds freed blocks in
// a quarantine (256 MiB by default) that fills wherever the run churns most memory, so its
// growth would land on whichever case comes first: a small one keeps it out of the figure.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

const std::string kOriginHeader = std::string("Origin: ") + kPageOrigin;

void ExpectCorsHeaders(const test::ApiAnswer& answer) {
  EXPECT_EQ(answer.Header("access-control-allow-origin"), kPageOrigin);
  EXPECT_EQ(answer.Header("access-control-allow-headers"),
            "Content-Type, AccessToken, X-CSRF-Token, Authorization, Token,X-Token,X-Cid");
  EXPECT_EQ(answer.Header("access-control-allow-methods"), "POST, GET, OPTIONS, HEAD");
  // Content-Disposition lets the page save an export under the name the server gives it.
  EXPECT_EQ(answer.Header("access-control-expose-headers"),
            "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type, "
            "Content-Disposition");
  EXPECT_EQ(answer.Header("access-control-allow-credentials"), "true");
}

class ApiServerTest : public ::testing::Test {
 protected:
  int64_t AddTask(const std::string& path) {
    api.database().Query("INSERT INTO vx_tasks (path, number, state, created_at, updated_at) VALUES ('" + path +
                         "', 0, 0, 1, 1)");
    return std::stoll(api.database().Query("SELECT max(id) FROM vx_tasks"));
  }
  std::string TaskCount() const { return api.database().Query("SELECT count(*) FROM vx_tasks"); }
  std::string UrlCount() const { return api.database().Query("SELECT count(*) FROM vx_urls"); }

  ApiHarness api;
};

TEST_F(ApiServerTest, PreflightAnswers204WithTheFiveHeadersOnAnyPathAndRunsNoHandler) {
  test::Sandbox folder;
  for (const std::string target : {"/api/scan", "/api/task/delete?task_id=1", "/no/such/route"}) {
    auto answer = test::Send(api.port(), {"OPTIONS", target, "", {kOriginHeader}});
    EXPECT_EQ(answer.status, 204) << target;
    EXPECT_EQ(answer.body, "") << target;
    ExpectCorsHeaders(answer);
  }
  // A preflight carrying a scan's body still scans nothing.
  auto answer = test::Send(api.port(), {"OPTIONS", "/api/scan", "full_path=" + test::Escape(folder.path().string()),
                                        {kOriginHeader, "Content-Type: application/x-www-form-urlencoded"}});
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(TaskCount(), "0");
}

TEST_F(ApiServerTest, OnlyTheRegisteredMethodAndPathReachAHandler) {
  int64_t task = AddTask("/kept");
  struct Case {
    std::string method;
    std::string target;
  } cases[] = {
      {"GET", "/api/scan"},
      {"POST", "/api/task/list"},
      {"PUT", "/api/setConf?prefix=api"},
      {"DELETE", "/api/task/delete?task_id=" + std::to_string(task)},
      {"HEAD", "/api/task/delete?task_id=" + std::to_string(task)},
      {"PATCH", "/api/addurl"},
      {"GET", "/api/task/list/"},
      {"GET", "/API/task/list"},
      {"GET", "/"},
      {"GET", "/api/nothing"},
  };
  for (const auto& c : cases) {
    // A body over the library's 8 KiB form limit must not turn the answer into 413.
    auto answer = test::Send(api.port(), {c.method, c.target, c.method == "GET" || c.method == "HEAD" ? "" : std::string(20000, 'a'),
                                          {kOriginHeader, "Content-Type: application/x-www-form-urlencoded"}});
    EXPECT_EQ(answer.status, 404) << c.method << " " << c.target;
    if (c.method != "HEAD") {
      EXPECT_EQ(answer.body, "404 page not found") << c.method << " " << c.target;
    }
    EXPECT_EQ(answer.Header("content-type").rfind("text/plain", 0), 0u) << c.method << " " << c.target;
    ExpectCorsHeaders(answer);
  }
  EXPECT_EQ(TaskCount(), "1");
  EXPECT_EQ(UrlCount(), "0");
}

TEST_F(ApiServerTest, EveryRouteAnswersWithItsEnvelopeAndStatus200) {
  // Failures too carry status 200: the interface reads only "code".
  struct Case {
    std::string method;
    std::string target;
    int code;
  } cases[] = {
      {"GET", "/api/task/list", 200},
      {"GET", "/api/task/progress?task_id=1", 200},
      {"GET", "/api/task/retry?task_id=1", 200},
      {"GET", "/api/task/delete?task_id=1", 200},
      {"POST", "/api/scan", -1000},
      {"GET", "/api/task/optimizedtask", 200},
      {"POST", "/api/addurl", 500},
      {"GET", "/api/url/list", 200},
      {"GET", "/api/url/reupload?id=1", 500},
      {"GET", "/api/get/config", 200},
      {"POST", "/api/set/config", 200},
      {"POST", "/api/setConf?prefix=api", 200},
      {"GET", "/api/getConf?prefix=api", 200},
      {"GET", "/api/retry/url", 200},
  };
  for (const auto& c : cases) {
    auto answer = test::Send(api.port(), {c.method, c.target, "", {kOriginHeader}});
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8") << c.target;
    auto body = answer.Json();
    ASSERT_TRUE(body.is_object()) << c.target << ": " << answer.body;
    EXPECT_EQ(body["code"], c.code) << c.target;
    EXPECT_TRUE(body.contains("msg") && body.contains("data")) << c.target;
    ExpectCorsHeaders(answer);
  }
}

TEST_F(ApiServerTest, AForeignOriginIsRefusedBeforeAnyHandler) {
  test::Sandbox folder;
  int64_t task = AddTask("/kept");
  for (const std::string origin : {"http://evil.example", "null", "vexilo://app.evil", "http://localhost:11280",
                                   "VEXILO://APP", "vexilo://app/"}) {
    auto deleted = api.Get("/api/task/delete?task_id=" + std::to_string(task), {"Origin: " + origin});
    EXPECT_EQ(deleted.status, 403) << origin;
    EXPECT_EQ(deleted.body, "") << origin;
    EXPECT_EQ(deleted.Header("access-control-allow-origin"), "") << origin;
    auto scanned = test::Send(api.port(), {"POST", "/api/scan", "full_path=" + test::Escape(folder.path().string()),
                                           {"Origin: " + origin, "Content-Type: application/x-www-form-urlencoded"}});
    EXPECT_EQ(scanned.status, 403) << origin;
    auto preflight = test::Send(api.port(), {"OPTIONS", "/api/scan", "", {"Origin: " + origin}});
    EXPECT_EQ(preflight.status, 403) << origin;
  }
  EXPECT_EQ(TaskCount(), "1");
}

TEST_F(ApiServerTest, RequestsWithoutOriginOrFromThePageAreServed) {
  for (const std::vector<std::string>& headers : {std::vector<std::string>{}, std::vector<std::string>{kOriginHeader}}) {
    auto answer = api.Get("/api/task/list", headers);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Json()["code"], 200);
    EXPECT_EQ(answer.Header("access-control-allow-origin"), kPageOrigin);
  }
}

TEST_F(ApiServerTest, FormBodiesReachTheHandlersDecoded) {
  // What a handler is given is the adapter's reading of the body: URL-encoded or multipart,
  // the first of repeated fields, nothing from the query, nothing from a body of another type.
  const nlohmann::json saved = {{"code", 200}, {"msg", "success"}, {"data", "写入配置文件成功！"}};
  struct Case {
    std::string name;
    std::function<test::ApiAnswer()> post;
    std::string proxy;
  } cases[] = {
      {"url-encoded", [&] { return api.PostForm("/api/set/config", "http_proxy=http%3A%2F%2F10.0.0.2%3A8080%2Fp"); },
       "http://10.0.0.2:8080/p"},
      {"blanks as plus signs", [&] { return api.PostForm("/api/set/config", "http_proxy=+a+b+"); }, " a b "},
      {"multipart", [&] { return api.PostMultipart("/api/set/config", {{"http_proxy", "socks5://10.0.0.3:1080"}}); },
       "socks5://10.0.0.3:1080"},
      {"repeated", [&] { return api.PostForm("/api/set/config", "http_proxy=first&http_proxy=second"); }, "first"},
      {"only separators", [&] { return api.PostForm("/api/set/config", "&&&"); }, ""},
      {"query only", [&] { return api.PostForm("/api/set/config?http_proxy=from-query", ""); }, ""},
      {"not a form", [&] { return api.PostForm("/api/set/config", "http_proxy=x", "text/plain"); }, ""},
  };
  for (const auto& c : cases) {
    api.PostForm("/api/set/config", "http_proxy=before");
    auto answer = c.post();
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.Json(), saved) << c.name;
    EXPECT_EQ(api.Get("/api/get/config").Json()["data"], c.proxy) << c.name;
  }
  // Query fields are decoded too, for GET and POST alike; multipart text keeps its line feeds.
  EXPECT_EQ(api.PostForm("/api/setConf?prefix=%61pi", "uid=%E4%BB%A4+x").Json(), saved);
  EXPECT_EQ(api.Get("/api/getConf?prefix=%61pi").Json()["data"], (nlohmann::json{{"uid", "令 x"}}));
  EXPECT_EQ(api.PostMultipart("/api/addurl", {{"urls", "http://b.test/x y.png\nhttp://b.test/图.png\n"}}).Json()["code"],
            200);
  EXPECT_EQ(api.database().Query("SELECT group_concat(origin_url, '|') FROM (SELECT origin_url FROM vx_urls ORDER BY id)"),
            "http://b.test/x y.png|http://b.test/图.png");
}

TEST_F(ApiServerTest, FiveHundredPastedUrlsPassTheLibrarysFormLimit) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "https://images.example.test/gallery/2024/06/picture-" + std::to_string(i) + ".png\n";
  ASSERT_GT(text.size(), 3u * 8192);
  const nlohmann::json added = {{"code", 200}, {"msg", "success"}, {"data", ""}};
  EXPECT_EQ(api.PostForm("/api/addurl", "urls=" + test::Escape(text)).Json(), added);
  EXPECT_EQ(UrlCount(), "500");
  EXPECT_EQ(api.PostMultipart("/api/addurl", {{"urls", text}}).Json(), added);
  EXPECT_EQ(UrlCount(), "1000");
}

TEST_F(ApiServerTest, HostHeaderMustNameThisLoopbackServer) {
  // Guards against DNS rebinding: a foreign name resolving to 127.0.0.1 sends its own Host.
  std::string port = std::to_string(api.port());
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"[::1]:" + port, true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"[::1]", true},
      {"LocalHost:" + port, true},
      {"evil.example:" + port, false},
      {"evil.example", false},
      {"localhost.evil.example:" + port, false},
      {"127.0.0.1.nip.io:" + port, false},
      {"localhost:1", false},
      {"localhost:" + port + "0", false},
      {"localhost:", false},
      {"[::1]x", false},
      {"[::1", false},
      {"::1", false},
      {"0.0.0.0:" + port, false},
  };
  int64_t task = AddTask("/kept");
  for (const auto& c : cases) {
    auto answer = api.Get("/api/task/list", {"Host: " + c.host});
    EXPECT_EQ(answer.status, c.served ? 200 : 403) << c.host;
    if (!c.served) {
      EXPECT_EQ(answer.body, "") << c.host;
      auto deleted = api.Get("/api/task/delete?task_id=" + std::to_string(task), {"Host: " + c.host});
      EXPECT_EQ(deleted.status, 403) << c.host;
      auto preflight = test::Send(api.port(), {"OPTIONS", "/api/scan", "", {"Host: " + c.host, kOriginHeader}});
      EXPECT_EQ(preflight.status, 403) << c.host;
    }
  }
  EXPECT_EQ(TaskCount(), "1");
}

TEST_F(ApiServerTest, ARequestAnotherSiteCausedIsRefusedUnlessItComesFromThePage) {
  int64_t task = AddTask("/kept");
  std::string target = "/api/task/delete?task_id=" + std::to_string(task);
  for (const std::string site : {"cross-site", "same-site", "something-new"}) {
    auto answer = api.Get(target, {"Sec-Fetch-Site: " + site});
    EXPECT_EQ(answer.status, 403) << site;
  }
  EXPECT_EQ(TaskCount(), "1");
  for (const std::string site : {"same-origin", "none"}) {
    EXPECT_EQ(api.Get("/api/task/list", {"Sec-Fetch-Site: " + site}).status, 200) << site;
  }
  // The page itself is another site to the API; its Origin vouches for it.
  auto answer = api.Get(target, {"Sec-Fetch-Site: cross-site", kOriginHeader});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Json()["code"], 200);
  EXPECT_EQ(TaskCount(), "0");
}

// Should a link or a redirect ever lead one of the client's own outgoing requests back to
// its API (here on a test port, which the connection guard does not know), the API refuses
// it: every outgoing request carries the mark.
TEST_F(ApiServerTest, TheClientsOwnOutgoingRequestsAreRefusedAndActOnNothing) {
  const int64_t task = AddTask("/kept");
  const std::string target = "/api/task/delete?task_id=" + std::to_string(task);
  EXPECT_EQ(api.Get(target, {std::string(kOutgoingRequestHeader) + ": 1"}).status, 403);
  const std::string url = "http://127.0.0.1:" + std::to_string(api.port()) + target;
  EXPECT_EQ(LinkStatus(url), 403);
  EXPECT_TRUE(RequestDeletion(url, url));
  EXPECT_TRUE(fetchAndSaveImage(url, api.files().path(), "").error);
  EXPECT_EQ(TaskCount(), "1");
}

TEST(ApiServerInterface, ServingTheInterfaceAlsoAcceptsItsLocalOrigins) {
  ApiHarness api("", /*serve_interface=*/true);
  std::string port = std::to_string(api.port());
  for (const std::string& origin : {std::string(kPageOrigin), "http://localhost:" + port, "http://127.0.0.1:" + port}) {
    auto answer = api.Get("/api/task/list", {"Origin: " + origin});
    EXPECT_EQ(answer.status, 200) << origin;
    EXPECT_EQ(answer.Header("access-control-allow-origin"), origin);
  }
  for (const std::string origin : {"http://localhost:1", "http://[::1]:1", "http://127.0.0.1"}) {
    EXPECT_EQ(api.Get("/api/task/list", {"Origin: " + origin}).status, 403) << origin;
  }
}

// A reload at any of the page's routes loads the page; another path is not found.
TEST(ApiServerInterface, EveryPageRouteLoadsThePage) {
  ApiHarness api("", /*serve_interface=*/true);
  for (std::string_view route : platform::kPageRoutes) {
    const test::ApiAnswer page = api.Get(std::string(route));
    EXPECT_EQ(page.status, 200) << route;
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8") << route;
    EXPECT_NE(page.body.find("<html"), std::string::npos) << route;
  }
  for (const char* path : {"/nope", "/setting/x", "/assets/missing.js"}) EXPECT_EQ(api.Get(path).status, 404) << path;
}

TEST(ApiServerInterface, WithoutServingTheInterfaceItsLocalOriginsAreForeign) {
  ApiHarness api;
  EXPECT_EQ(api.Get("/api/task/list", {"Origin: http://localhost:" + std::to_string(api.port())}).status, 403);
  EXPECT_EQ(api.Get("/").status, 404);
}

TEST_F(ApiServerTest, ABodyOverTheCapIsRefusedAndChangesNothing) {
  // Well over the cap, as one declared length and as chunks without one.
  std::string lines;
  while (lines.size() <= 5 * 1024 * 1024) lines += "http://example.test/a-rather-long-image-name.png\n";
  std::string body = "urls=" + test::Escape(lines);
  auto answer = api.PostForm("/api/addurl", body);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.Json().is_object(), false);
  EXPECT_EQ(UrlCount(), "0");

  RawConnection chunked(api.port());
  ASSERT_TRUE(chunked.ok());
  std::string request =
      "POST /api/addurl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  chunked.Write(request);
  const size_t chunk = 64 * 1024;
  for (size_t at = 0; at < body.size(); at += chunk) {
    std::string part = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    if (!chunked.Write(size + part + "\r\n")) break;  // the server may close early
  }
  chunked.Write("0\r\n\r\n");
  std::string raw = chunked.ReadAnswer();
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw.substr(0, 200);
  EXPECT_EQ(UrlCount(), "0");

  // The settings are not rewritten by a refused save either.
  test::WriteFile(api.config_path(), "# hand-written\n");
  auto saved = api.PostForm("/api/setConf?prefix=api", "uid=" + std::string(5 * 1024 * 1024, 'u'));
  EXPECT_EQ(saved.status, 413);
  EXPECT_EQ(test::ReadFile(api.config_path()), "# hand-written\n");

  // The server is still serving afterwards.
  EXPECT_EQ(api.Get("/api/task/list").status, 200);
}

// Standard output while `body` runs, read back once it holds `lines` lines (or after ten
// seconds): the server writes a request's access line after its answer has gone out, so the
// last line may still be on its way when the client has its answer.
std::string StdoutUntil(size_t lines, const std::function<void()>& body) {
  std::fflush(stdout);
  char path[] = "/tmp/vexilo-stdout-XXXXXX";
  int file = ::mkstemp(path);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  body();
  std::string text;
  test::WaitFor(
      [&] {
        std::fflush(stdout);
        text = test::ReadFile(path);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
      },
      std::chrono::seconds(10));
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  ::unlink(path);
  return text;
}

TEST_F(ApiServerTest, TheAccessLogHasOneLinePerRequest) {
  std::string log = StdoutUntil(4, [&] {
    api.Get("/api/task/list");
    test::Send(api.port(), {"OPTIONS", "/api/scan", "", {kOriginHeader}});
    api.Get("/api/unknown");
    api.Get("/api/task/list", {"Origin: http://evil.example"});
  });
  auto lines = [&](const std::string& needle) {
    size_t count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(lines("\n"), 4u) << log;
  EXPECT_EQ(lines("GET     \"/api/task/list\""), 2u) << log;
  EXPECT_NE(log.find("| 204 |"), std::string::npos) << log;
  EXPECT_NE(log.find("| 404 |"), std::string::npos) << log;
  EXPECT_NE(log.find("| 403 |"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
}

TEST_F(ApiServerTest, IdleKeepAliveConnectionsAndSlowRequestsDoNotStarveOtherRoutes) {
  // The page keeps connections open between polls and a URL retry holds one for a whole
  // transfer; each holds a pool thread.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 20; ++i) {
    auto connection = std::make_unique<RawConnection>(api.port());
    ASSERT_TRUE(connection->ok());
    ASSERT_TRUE(connection->Write("GET /api/task/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_NE(connection->ReadAnswer(), "");
    idle.push_back(std::move(connection));
  }
  // Requests that never finish arriving: a half-sent head and a body that stops short.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    auto connection = std::make_unique<RawConnection>(api.port());
    ASSERT_TRUE(connection->ok());
    connection->Write(i % 2 ? "GET /api/task/list HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            : "POST /api/addurl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nurls=");
    slow.push_back(std::move(connection));
  }
  auto started = std::chrono::steady_clock::now();
  std::vector<std::future<test::ApiAnswer>> answers;
  for (const char* target : {"/api/task/list", "/api/get/config", "/api/url/list?page=1"}) {
    answers.push_back(std::async(std::launch::async, [&, target] { return api.Get(target); }));
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The idle connections are still usable.
  ASSERT_TRUE(idle.front()->Write("GET /api/get/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(idle.front()->ReadAnswer().rfind("HTTP/1.1 200", 0), 0u);
}

// A raw client socket: what it sends, and everything the server writes until it closes the
// connection or stays silent for the wait.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // False once the server has stopped taking bytes.
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What the server wrote, and whether it closed the connection within the wait.
  std::pair<std::string, bool> Receive(std::chrono::milliseconds wait) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {got, false};
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {got, true};
      got.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

class ApiServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.hosts = {"127.0.0.1"};
    options.port = 0;
    options.idle_timeout = std::chrono::seconds(2);
    options.head_timeout = std::chrono::seconds(1);
    server_ = std::make_unique<ApiServer>(options, database_.client());
    port_ = server_->Start();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_->Stop(); }

  test::TestDatabase database_;
  std::unique_ptr<ApiServer> server_;
  int port_ = 0;
};

// A request refused before its body is read, a head past its limits or a body past the cap
// ends its connection after the answer: nothing of it is read as the next request.
TEST_F(ApiServerLimits, RequestsPastTheirLimitsEndTheirConnections) {
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string flood = "GET /api/task/list HTTP/1.1\r\n" + host;
  for (int i = 0; i < 150; ++i) flood += "X-Filler-" + std::to_string(i) + ": x\r\n";
  std::string empty_parts;
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n";
  while (empty_parts.size() < 64 * 1024) empty_parts += part;
  std::string header_lines;
  while (header_lines.size() < 64 * 1024) header_lines += "X-A: b\r\n";
  char chunk_size[32];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", empty_parts.size());
  struct Case {
    const char* name;
    std::string head;
    std::string body_piece;  // sent again and again after the head, until the server closes
    const char* status;      // the answer's start, or "" for none
  } cases[] = {
      {"refused: foreign origin, 512 MiB announced",
       "POST /api/scan HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Length: 536870912\r\n\r\n",
       std::string(64 * 1024, 'a'), "HTTP/1.1 403"},
      {"refused: unknown route with a body",
       "POST /api/nothing HTTP/1.1\r\n" + host + "Content-Length: 536870912\r\n\r\n", std::string(64 * 1024, 'a'),
       "HTTP/1.1 404"},
      {"150 header lines", flood + "\r\n", "", ""},
      {"header lines without end", flood, header_lines, ""},
      {"one header line of 20 KiB", "GET /api/task/list HTTP/1.1\r\n" + host + "X-Long: " + std::string(20 * 1024, 'x') +
       "\r\n\r\n", "", ""},
      {"chunked multipart of empty parts past the cap",
       "POST /api/addurl HTTP/1.1\r\n" + host + "Content-Type: multipart/form-data; boundary=B\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       chunk_size + empty_parts + "\r\n", "HTTP/1.1 413"},
  };
  const int64_t peak_before = test::PeakMemoryKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(c.head);
    // Up to 256 MiB more; a server that kept reading would take all of it.
    for (int i = 0; i < 4096 && !c.body_piece.empty() && client.Send(c.body_piece); ++i) {
    }
    auto [answer, closed] = client.Receive(std::chrono::seconds(10));
    EXPECT_TRUE(closed) << answer.substr(0, 200);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 200);
  }
  // Each case offers up to 256 MiB; what the server kept of them stays far below.
  EXPECT_LT(test::PeakMemoryKiB() - peak_before, 128 << 10);
  EXPECT_EQ(test::Send(port_, {"GET", "/api/task/list", "", {}}).status, 200);
}

// Idle and slow connections are closed after their time, and while hundreds of them are open
// a request is still answered at once.
TEST_F(ApiServerLimits, IdleAndSlowConnectionsDoNotHoldTheServer) {
  std::vector<std::unique_ptr<Client>> idle, slow;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(port_));
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    slow.back()->Send("GET /api/task/list HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::Send(port_, {"GET", "/api/task/list", "", {}}).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // A head that trickles in, a line every 300 ms, is refused once its time is up.
  Client trickle(port_);
  trickle.Send("GET /api/task/list HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    trickle.Send("X-Line-" + std::to_string(i) + ": x\r\n");
    closed = trickle.Receive(std::chrono::milliseconds(300)).second;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(idle.front()->Receive(std::chrono::seconds(5)).second);
  EXPECT_TRUE(slow.front()->Receive(std::chrono::seconds(5)).second);
}

TEST(ApiServerPort, ATakenPortIsReportedAndNotShared) {
  ApiHarness api;
  // Without SO_REUSEPORT a second server cannot quietly share the port.
  ServerOptions options;
  options.hosts = {"127.0.0.1"};
  options.port = api.port();
  ApiServer second(options, api.client());
  Error failure;
  EXPECT_EQ(second.Start(&failure), -1);
  EXPECT_NE(failure.message().find("listen tcp 127.0.0.1:" + std::to_string(api.port()) + ": address already in use"),
            std::string::npos)
      << failure.message();
  second.Stop();
  EXPECT_EQ(api.Get("/api/task/list").status, 200);
}

TEST(ApiServerPort, ServesTheIpv6LoopbackWhereTheMachineHasIt) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool has_ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (probe >= 0) ::close(probe);
  if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback";

  test::TestDatabase database;
  ServerOptions options;
  options.port = 0;
  ApiServer server(options, database.client());
  int port = server.Start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(test::Send(port, {"GET", "/api/task/list", "", {}}).status, 200);
  int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  address.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET /api/task/list HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ::send(v6, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[64] = {};
  ssize_t n = ::recv(v6, buffer, sizeof buffer - 1, 0);
  ::close(v6);
  EXPECT_GT(n, 0);
  EXPECT_EQ(std::string(buffer).rfind("HTTP/1.1 200", 0), 0u) << buffer;
  server.Stop();
}

TEST(ApiServerPort, StopRightAfterStartReturns) {
  test::TestDatabase database;
  ServerOptions options;
  options.port = 0;
  for (int i = 0; i < 20; ++i) {
    ApiServer server(options, database.client());
    ASSERT_GT(server.Start(), 0);
    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// Another account on the machine reaches loopback too; it must get nothing from the API and
// change nothing through it: a curl of its own, run as the unprivileged user nobody.
TEST_F(ApiServerTest, AnotherUsersRequestsAreRefusedAndActOnNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a request as another user";
  if (std::system("command -v setpriv >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "needs setpriv and curl";
  }
  ASSERT_EQ(api.PostForm("/api/setConf?prefix=api", "api=http%3A%2F%2Fhost.test%2Fupload&token=secret-token").status,
            200);
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port());
  struct Case {
    std::vector<std::string> curl;
  } cases[] = {
      {{base + "/api/getConf?prefix=api"}},
      {{base + "/api/task/list", "-H", std::string("Origin: ") + kPageOrigin}},
      {{"-X", "POST", "--data", "api=http%3A%2F%2Fevil.test%2F", base + "/api/setConf?prefix=api"}},
      {{"-X", "POST", "--data", "full_path=" + test::Escape(api.files().path().string()), base + "/api/scan"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-D", "-"};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    test::Process other("/usr/bin/setpriv", args, api.files().path());
    ASSERT_EQ(other.Wait(std::chrono::seconds(20)), 0) << other.Stderr();
    const std::string answer = other.Stdout();
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_EQ(answer.find("secret-token"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Access-Control"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "") << answer;
  }
  EXPECT_EQ(api.client().config().GetString("api.api"), "http://host.test/upload");
  EXPECT_EQ(TaskCount(), "0");
  // This user's own requests are answered as ever.
  EXPECT_EQ(api.Get("/api/getConf?prefix=api").status, 200);
}

// The kernel's table as /proc/net/tcp and tcp6 print it: the owner of the socket with the
// given ends, over IPv4 and IPv6, and nothing for a near miss.
TEST(PeerOwner, FindsTheSocketWithBothEndsInTheKernelsTable) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2C10 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:2C10 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:A2C4 0100007F:2C10 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 0 20 4 30 10 -1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:2C10 01 00000000:00000000 "
      "00:00000000 00000000  1002        0 4 1 0 20 4 30 10 -1\n";
  struct Case {
    const std::string* table;
    platform::SocketEnd local, remote;
    std::optional<uint32_t> owner;
  } cases[] = {
      {&tcp, {"127.0.0.1", 41668}, {"127.0.0.1", 11280}, 1001},
      {&tcp, {"127.0.0.1", 11280}, {"127.0.0.1", 41668}, 1000},
      {&tcp, {"127.0.0.1", 41669}, {"127.0.0.1", 11280}, std::nullopt},
      {&tcp, {"127.0.0.2", 41668}, {"127.0.0.1", 11280}, std::nullopt},
      {&tcp6, {"::1", 50000}, {"::1", 11280}, 1002},
      {&tcp6, {"::1", 50000}, {"::2", 11280}, std::nullopt},
      {&tcp, {"localhost", 41668}, {"127.0.0.1", 11280}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local.address + ":" + std::to_string(c.local.port));
    Result<uint32_t> owner = platform::FindSocketOwner(*c.table, c.local, c.remote);
    EXPECT_EQ(owner.error ? std::nullopt : std::optional<uint32_t>(owner.value), c.owner);
  }
}

}  // namespace
