// The client's own requests to the outside world (downloads, uploads, link checks, deletions)
// never reach the client's API, and a web page's redirects never reach this machine or its
// network: the decisions on addresses, then every road against a stand-in of the API on its
// port and a host that redirects there.
#include "net/outgoing_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/page_origin.h"
#include "net/deletion_request.h"
#include "net/download.h"
#include "net/link_check.h"
#include "net/upload_request.h"
#include "support/env_var.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace vexilo::http {
namespace {

sockaddr_storage Address(const std::string& ip, int port) {
  // Both pointers view this one zeroed buffer, and the family set below tells the guard which
  // layout to read.
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    throw std::invalid_argument(ip);
  }
  return storage;
}

// One transfer's connections in order, and whether each may be made.
struct Step {
  // A numeric address for Allow; for AllowHop also a name or a bracketed IPv6 literal.
  std::string ip;
  int port;
  bool allowed;
};

TEST(ConnectGuard, NeverTheApiPortOnThisMachineAndNeverFromTheInternetBackInside) {
  const int api = kApiPort;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"IPv4 loopback", {{"127.0.0.1", api, false}}},
      {"anywhere in 127/8", {{"127.9.8.7", api, false}}},
      {"IPv6 loopback", {{"::1", api, false}}},
      {"IPv4-mapped loopback", {{"::ffff:127.0.0.1", api, false}}},
      {"unspecified IPv4", {{"0.0.0.0", api, false}}},
      {"unspecified IPv6", {{"::", api, false}}},
      {"IPv4-mapped unspecified", {{"::ffff:0.0.0.0", api, false}}},
      {"another port on loopback", {{"127.0.0.1", api + 1, true}}},
      {"the same port on another machine", {{"192.168.1.10", api, true}, {"203.0.113.5", api, true}}},
      {"local host to the local network", {{"127.0.0.1", 11281, true}, {"192.168.1.2", 80, true}}},
      {"internet to the local network",
       {{"93.184.216.34", 80, true}, {"10.1.2.3", 80, false}, {"172.16.0.1", 80, false}, {"192.168.0.1", 80, false}}},
      {"internet to this machine", {{"93.184.216.34", 443, true}, {"127.0.0.1", 8080, false}, {"::1", 8080, false}}},
      {"internet to link-local and private IPv6",
       {{"2001:db8::1", 80, true}, {"fe80::1", 80, false}, {"fd00::1", 80, false}, {"169.254.169.254", 80, false}}},
      {"internet to a mapped private address", {{"93.184.216.34", 80, true}, {"::ffff:192.168.0.1", 80, false}}},
      {"local network, internet, back", {{"10.0.0.1", 80, true}, {"93.184.216.34", 80, true}, {"10.0.0.1", 80, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict depends on the connections made before, so each case needs a guard of its own.
    ConnectGuard guard;
    for (const Step& step : c.steps) {
      sockaddr_storage address = Address(step.ip, step.port);
      EXPECT_EQ(guard.Allow(reinterpret_cast<sockaddr*>(&address)), step.allowed) << step.ip << ":" << step.port;
      if (!step.allowed) {
        // The refusal text must name the port just refused.
        EXPECT_NE(guard.refusal().find(std::to_string(step.port)), std::string::npos);
      }
    }
  }
}

TEST(ConnectGuard, HopsThroughAProxyAreJudgedByTheirHost) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the host as the URL writes it
  } cases[] = {
      {"localhost", {{"localhost", kApiPort, false}}},
      {"localhost, any case, with the root dot", {{"LocalHost.", kApiPort, false}}},
      {"a name under localhost", {{"api.localhost", kApiPort, false}}},
      {"bracketed IPv6 loopback", {{"[::1]", kApiPort, false}}},
      {"a name on the API's port", {{"example.com", kApiPort, true}}},
      {"a name, then a private address", {{"example.com", 80, true}, {"192.168.1.1", 80, false}}},
      {"a name, then localhost", {{"example.com", 80, true}, {"localhost", 8080, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectGuard guard;
    for (const Step& step : c.steps) EXPECT_EQ(guard.AllowHop(step.ip, step.port), step.allowed) << step.ip;
  }
}

// A stand-in of the API on its port, counting what reaches it, and a hostile host whose every
// link and redirect leads there. Each road of the client is sent to the hostile host.
class OutgoingGuardRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      api_ = std::make_unique<test::LoopbackServer>(
          [this](httplib::Server& server) {
            // Answers any GET or POST path with success, so a request that slips through is
            // counted and does not fail for some unrelated reason.
            auto count = [this](const httplib::Request&, httplib::Response& res) {
              ++reached_;
              res.set_content(R"({"code":200,"msg":"success","data":null})", "application/json");
            };
            server.Get(".*", count);
            server.Post(".*", count);
          },
          kApiPort);
    } catch (const std::runtime_error& error) {
      GTEST_SKIP() << error.what() << ": a client runs on this machine; the roads are checked without a stand-in";
    }
  }

  // The host goes in as written, so an IPv6 address must come with its brackets.
  static std::string Target(const std::string& host) {
    return "http://" + host + ":" + std::to_string(kApiPort) + "/api/task/delete?task_id=1";
  }

  // Raised on the server's threads and read by the test. Like the mutex and the marks, it is
  // declared before the server whose handler uses it, and so is destroyed after it.
  std::atomic<int> reached_{0};
  std::unique_ptr<test::LoopbackServer> api_;
  std::mutex marks_mutex_;
  std::vector<std::string> marks_;  // the outgoing mark of each request the hostile host saw
  test::LoopbackServer hostile_{[this](httplib::Server& server) {
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(marks_mutex_);
        // A request without the header is recorded as an empty string, which fails the comparison
        // with "1" at the end.
        marks_.push_back(req.get_header_value(kOutgoingRequestHeader));
      }
      // 307 makes a client repeat the POST with its body at the new address, so an upload would
      // arrive there as an upload; after a 302 it may turn into a GET.
      res.status = req.method == "POST" ? 307 : 302;
      res.set_header("Location", Target(req.get_param_value("host")));
    };
    server.Get("/to", redirect);
    server.Post("/to", redirect);
  }};
  test::NoProxyEnv no_proxy_;
  test::Sandbox sandbox_;
};

TEST_F(OutgoingGuardRoads, NoRoadReachesTheClientsOwnApi) {
  const std::string file = (sandbox_ / "a.png").string();
  test::WriteFile(file, "\x89PNG\r\n\x1a\n");
  for (const char* host : {"127.0.0.1", "localhost", "[::1]", "0.0.0.0", "[::ffff:127.0.0.1]", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const std::string via = hostile_.Url(std::string("/to?host=") + host);
    for (const std::string& url : {via, Target(host)}) {
      SCOPED_TRACE(url);
      DownloadRetry retry;
      Result<std::string> download = fetchAndSaveImage(url, sandbox_.path(), "", &retry);
      EXPECT_TRUE(download.error);
      EXPECT_FALSE(retry.transient) << "a refused address is not worth another attempt";
      EXPECT_NE(download.error.message().find("the client's own API"), std::string::npos) << download.error.message();

      UploadResult upload = SendUpload(url, std::string(32, 'u'), std::string(32, 't'), file);
      EXPECT_EQ(upload.failed_step, UploadStep::kRefusedPeer) << upload.error.message();

      // A refused link gives status 0 and an unknown state, so it is not mistaken for a link the
      // host has deleted.
      EXPECT_EQ(LinkStatus(url), 0);
      EXPECT_EQ(CheckLink(url), LinkState::kUnknown);
      EXPECT_TRUE(RequestDeletion(url, url));
    }
  }
  // Through a proxy, the hop's host is judged before anything goes to the proxy.
  Result<std::string> proxied = fetchAndSaveImage(Target("localhost"), sandbox_.path(),
                                                  "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
  // The proxy address is a free port, so trying it would give a connection error; this text shows
  // that the guard refused first.
  EXPECT_NE(proxied.error.message().find("the client's own API"), std::string::npos) << proxied.error.message();

  EXPECT_EQ(reached_, 0);
  std::lock_guard lock(marks_mutex_);
  // With no marks recorded, the loop below would pass without checking anything.
  ASSERT_FALSE(marks_.empty());
  for (const std::string& mark : marks_) EXPECT_EQ(mark, "1") << "every outgoing request carries the mark";
}

}  // namespace
}  // namespace vexilo::http
