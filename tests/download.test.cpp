/*
 * Downloads images from a scripted server on loopback and checks the saved file, the error and
 * what the server saw of the request. The fixture gives each test an empty folder, and after each
 * download the caller's part is played by removing the returned file, whereupon the folder must be
 * empty again. The server's routes answer with redirects, wrong types and bodies that break off,
 * crawl or never end. A tinyproxy process, where installed, shows by its Via header which way a
 * request went. The tests at the end call the file naming and the parser of answer heads directly,
 * without a network.
 */
#include "net/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "net/http_client.h"
#include "net/http_client.h"
#include "support/env_var.h"
#include "support/fixtures.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

// Handed to posix_spawn, so that the proxy process gets the environment of the test.
extern char** environ;

namespace vexilo {
namespace {

namespace fs = std::filesystem;
using test::FreeLoopbackPort;
using test::Sandbox;
using test::ScopedEnv;

// Eight bytes of PNG signature and 3000 of a repeating pattern, 3008 in all. It cannot be decoded
// as a picture and need not be: the download goes by the content type. The period of 251 does not
// divide the usual block sizes, so a shifted or repeated block would show.
const std::string kImage = [] {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i % 251));
  return bytes;
}();

// What the image server saw of the last request for an image.
struct Seen {
  std::string user_agent;
  std::string referer;
  // Filled in by a proxy on the way, so an empty value means that the request came directly.
  std::string via;
  std::string target;
};

// An image server on loopback with the answers that real hosts give: images, redirects,
// pages, wrong or missing types, and bodies that crawl, stall or break off.
class ImageServer {
 public:
  std::string url(const std::string& path) const { return server_.Url(path); }
  int requests() const { return requests_; }
  // Returns a copy made under the lock, because the server's threads may be writing the next one.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Routes(httplib::Server& server) {
    server.Get(R"(/img/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(kImage, "image/png");
    });
    server.Get(R"(/redirect/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      Count();
      int left = std::stoi(req.matches[1]);
      // The number left picks the status, so five redirects in a row use each of the five codes
      // once.
      static constexpr int kStatuses[] = {301, 302, 303, 307, 308};
      res.status = kStatuses[left % 5];
      // Relative and absolute Locations alike.
      res.set_header("Location", left > 2 ? "/redirect/" + std::to_string(left - 1)
                                          : left == 2 ? url("/redirect/1") : std::string("../img/final.png"));
    });
    server.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    server.Get("/to-file", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.status = 302;
      res.set_header("Location", "file:///etc/passwd");
    });
    Serve(server, "/html", 200, "text/html");
    Serve(server, "/capital", 200, "Image/PNG");
    Serve(server, "/param", 200, "image/jpeg; charset=x");
    Serve(server, "/missing", 404, "image/png");
    server.Get("/notype", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      // The body is set directly because set_content would also add a content type.
      res.body = kImage;
    });
    server.Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      // Announces 1000 bytes, sends 500 and returns false, which breaks the connection off before
      // the body is complete.
      res.set_content_provider(1000, "image/png", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write(kImage.data(), 500);
        return false;
      });
    });
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_chunked_content_provider("image/png", [](size_t offset, httplib::DataSink& sink) {
        // The offset counts the bytes sent so far: five pieces of 100 with 300 ms before each make
        // 500 bytes in about 1.5 seconds.
        if (offset >= 500) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sink.write(kImage.data() + offset, 100);
        return true;
      });
    });
    // About 33 bytes a second, where /slow gives about 330.
    server.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_chunked_content_provider("image/png", [this](size_t offset, httplib::DataSink& sink) {
        // Left alone, 50 pieces of 10 bytes would take 15 seconds. The stopping check lets the
        // server shut down without waiting for them.
        if (offset >= 500 || server_.stopping()) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sink.write(kImage.data() + offset, 10);
        return true;
      });
    });
    // One byte more than a download may write.
    server.Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_content_provider(static_cast<size_t>(kMaxDownloadBytes) + 1, "image/png",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string block(64 * 1024, 'x');
                                 // The last call asks for less than a block, so the size is capped
                                 // to what is left of the announced length.
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    // A body without a length that never ends, as fast as loopback carries it.
    server.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_chunked_content_provider("image/png", [this](size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        // With no length to reach, the body ends only when the server stops or a write fails
        // because the client has gone.
        return !server_.stopping() && sink.write(block.data(), block.size());
      });
    });
    // A gzip body of a few hundred KiB that inflates to twice what a download may write.
    server.Get("/bomb", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      // Static, so the large body is compressed once, at the first request. What crosses the wire
      // is far below the limit, so only a limit on the inflated bytes can stop this download.
      static const std::string bomb = test::GzipOfZeros(2 * static_cast<size_t>(kMaxDownloadBytes));
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "image/png");
    });
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_content_provider(1000, "image/png", [this](size_t offset, size_t, httplib::DataSink& sink) {
        // The first call sends 100 bytes. The next one finds a larger offset and then waits until
        // the client leaves or the server stops, so the client has to give up by itself.
        if (offset == 0) return sink.write(kImage.data(), 100);
        while (!server_.stopping() && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      });
    });
  }

  void Count() { ++requests_; }
  void Record(const httplib::Request& req) {
    Count();
    // Requests are handled on several threads, so the record is replaced as a whole under the
    // lock; the counter is atomic and needs none.
    std::lock_guard lock(mutex_);
    seen_ = {req.get_header_value("User-Agent"), req.get_header_value("Referer"), req.get_header_value("Via"),
             req.target};
  }
  void Serve(httplib::Server& server, const std::string& path, int status, const std::string& type) {
    // Status and type are captured by value, because the handler runs long after the arguments of
    // this call are gone.
    server.Get(path, [this, status, type](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = status;
      res.set_content(kImage, type);
    });
  }

  std::atomic<int> requests_{0};
  std::mutex mutex_;
  Seen seen_;
  // Must stay the last member: the handlers use the counter, the mutex and the record, so these
  // have to exist before the server starts and outlive it when it is destroyed.
  test::LoopbackServer server_{[this](httplib::Server& server) { Routes(server); }};
};

// Reports whether something listens on the port, by connecting once and closing again. A refused
// connection simply gives false, so it can be polled.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Debian's tinyproxy in the foreground, with its own configuration, on a free port.
class TinyProxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  explicit TinyProxy(const fs::path& folder) : port_(FreeLoopbackPort()) {
    const fs::path config = folder / "tinyproxy.conf";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the proxy starts and reads it.
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                          << "LogLevel Info\nLogFile \"" << (folder / "tinyproxy.log").string() << "\"\n";
    std::string config_path = config.string();
    // With -d the proxy does not detach, so the process id kept here is that of the proxy itself
    // and the destructor can end it.
    char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    config_path.data(), nullptr};
    if (posix_spawn(&pid_, kBinary, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // A started process is not yet a listening one, so this waits for the port to accept. If it
    // never does, ready_ stays false.
    if (pid_ > 0) ready_ = test::WaitFor([this] { return Accepts(port_); });
  }

  ~TinyProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the ended process, so none is left as a zombie and the port is free again.
      waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  // -1 means not started. The destructor has to test for it, since kill with -1 would signal every
  // process the user may signal.
  pid_t pid_ = -1;
  bool ready_ = false;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(folder_); }
  // Passes limits_ as it stands at the time of the call, so a test can change the limits between
  // downloads.
  Result<std::string> Fetch(const std::string& url, const std::string& proxy = "") {
    return fetchAndSaveImage(url, folder_, proxy, nullptr, nullptr, limits_);
  }

  // A floor of 100 bytes a second over one second: /slow passes, /trickle does not.
  http::TransferTimeouts limits_{2, 1, 100};
  // Removes the file as the caller does, then checks that nothing else was left behind.
  void ExpectCleanFolderAfterRemoving(const std::string& path) {
    if (!path.empty()) {
      // The file must lie directly in the folder, whatever separators the URL contained.
      EXPECT_EQ(fs::path(path).parent_path(), folder_);
      EXPECT_TRUE(fs::remove(path)) << path;
    }
    EXPECT_TRUE(fs::is_empty(folder_));
  }

  Sandbox sandbox_;
  fs::path folder_ = sandbox_ / "tmp";
  // Proxies of the machine running the tests must not interfere.
  test::NoProxyEnv no_proxy_;
  ImageServer server_;
};

TEST_F(DownloadTest, SavesImagesAndRefusesEverythingElse) {
  // Free when it was asked for and then left without a listener, so connecting to it is refused.
  int closed_port = FreeLoopbackPort();
  const std::string long_name = "Ünï cøde " + std::string(3000, 'a') + ".PNG";
  struct Case {
    const char* name;
    std::string url;
    const char* error;      // part of the error, or nullptr on success
    // Success and a returned path are separate matters: a body that breaks off gives an error and
    // the path of the partial file.
    bool path_returned;     // also set on an error during the copy
    // Also the number of leading bytes of the image that must have been saved: 500 for the slow
    // and the cut body, 100 for the stalled one.
    size_t saved_bytes;
  } cases[] = {
      {"image", server_.url("/img/Photo.PNG?size=2"), nullptr, true, kImage.size()},
      {"ten redirects, blanks around", " \t" + server_.url("/redirect/10") + "\r\n", nullptr, true, kImage.size()},
      {"eleven redirects", server_.url("/redirect/11"), "stopped after 10 redirects", false, 0},
      {"redirect loop", server_.url("/loop"), "stopped after 10 redirects", false, 0},
      {"redirect to a local file", server_.url("/to-file"), "unsupported protocol scheme \"file\"", false, 0},
      {"html page", server_.url("/html"), "URL does not point to an image", false, 0},
      {"capital I", server_.url("/capital"), "URL does not point to an image", false, 0},
      {"no content type", server_.url("/notype"), "URL does not point to an image", false, 0},
      {"type with a parameter", server_.url("/param"), nullptr, true, kImage.size()},
      {"404 with an image type", server_.url("/missing"), nullptr, true, kImage.size()},
      {"slow body", server_.url("/slow"), nullptr, true, 500},
      {"body cut off", server_.url("/cut"), "", true, 500},
      {"body stalls", server_.url("/stall"), "", true, 100},
      {"long non-ASCII name", server_.url("/img/" + long_name), nullptr, true, kImage.size()},
      {"encoded separators", server_.url("/img/..%2F..%2Fescape.png"), nullptr, true, kImage.size()},
      {"not a URL", "just some words", "", false, 0},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(closed_port) + "/x.png", "unsupported protocol scheme", false, 0},
      {"local file", "file:///etc/passwd", "unsupported protocol scheme", false, 0},
      {"line break inside", server_.url("/img/a.png\r\nX-Evil: 1"), "control character", false, 0},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/a.png", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> result = Fetch(c.url);
    if (c.error == nullptr) {
      EXPECT_FALSE(result.error) << result.error.message();
    } else {
      ASSERT_TRUE(result.error);
      // An empty text is found in any message, so the cases that give "" ask only for some error,
      // without fixing its wording.
      EXPECT_NE(result.error.message().find(c.error), std::string::npos) << result.error.message();
    }
    ASSERT_EQ(!result.value.empty(), c.path_returned) << result.value;
    if (c.path_returned) {
      EXPECT_LE(fs::path(result.value).filename().string().size(), kMaxDownloadNameBytes);
      EXPECT_EQ(test::ReadFile(result.value), kImage.substr(0, c.saved_bytes));
    }
    // Run for every case, so each one starts with an empty folder and a leftover is blamed on the
    // case that caused it.
    ExpectCleanFolderAfterRemoving(result.value);
  }
}

TEST_F(DownloadTest, BodiesThatTrickleTakeTooLongOrGrowTooLargeAreCutOff) {
  struct Case {
    const char* name;
    std::string url;
    // Time allowed for the whole download, however steadily it flows. With 600 seconds this limit
    // stays out of the way and another one has to act.
    long download_seconds;
    const char* error;
  } cases[] = {
      {"below the speed floor", server_.url("/trickle"), 600, "too slow"},
      {"over the whole download's time", server_.url("/slow"), 1, ""},
      {"over the size limit", server_.url("/huge"), 600, "larger than 64 MiB"},
      {"endless body", server_.url("/endless"), 600, "larger than 64 MiB"},
      {"gzip body inflating over the size limit", server_.url("/bomb"), 600, "larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first three values match those of the fixture. With only one second in all, /slow is cut
    // off although its speed is above the floor, as it needs about 1.5 seconds.
    limits_ = {2, 1, 100, c.download_seconds};
    const auto started = std::chrono::steady_clock::now();
    Result<std::string> result = Fetch(c.url);
    // Without the limits /trickle would take 15 seconds and /endless would never finish, so the
    // time shows that the download was cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error.message().find(c.error), std::string::npos) << result.error.message();
    // The partial file is handed back for the caller to remove, as after any broken body.
    ASSERT_FALSE(result.value.empty());
    // Holds for the inflated gzip body too: the limit acts before a byte too many is written.
    EXPECT_LE(static_cast<int64_t>(fs::file_size(result.value)), kMaxDownloadBytes);
    ExpectCleanFolderAfterRemoving(result.value);
  }
}

TEST_F(DownloadTest, NamesTheFileAfterTheUrl) {
  Result<std::string> photo = Fetch(server_.url("/img/Photo.PNG?size=2"));
  Result<std::string> encoded = Fetch(server_.url("/img/..%2F..%2Fescape.png"));
  Result<std::string> typed = Fetch(server_.url("/param"));

  std::string photo_name = fs::path(photo.value).filename().string();
  // The first three characters are random and are skipped. What follows is the last part of the
  // path in lower case, without the query.
  EXPECT_EQ(photo_name.substr(3), "_photo.png");
  // The percent codes are not decoded, so the name contains no real slash; they are only put in
  // lower case, %2F becoming %2f.
  EXPECT_EQ(fs::path(encoded.value).filename().string().substr(3), "_..%2f..%2fescape.png");
  // "/param" has no extension, so it comes from the content type: everything after "image/",
  // parameter included.
  EXPECT_TRUE(fs::path(typed.value).filename().string().ends_with(".jpeg; charset=x"));
  for (const auto& path : {photo.value, encoded.value, typed.value}) EXPECT_TRUE(fs::remove(path)) << path;
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(DownloadTest, SendsTheBrowserIdentityAndTheTrimmedUrlAsReferer) {
  const std::string trimmed = server_.url("/redirect/2");

  // Apart from ASCII blanks the URL starts with U+3000, the ideographic space, which has to be
  // trimmed as well.
  Result<std::string> result = Fetch("\u3000 " + trimmed + " \r\n");

  ASSERT_FALSE(result.error) << result.error.message();
  Seen seen = server_.seen();
  // Reached through an absolute and then a relative redirect, so both kinds of Location were
  // resolved.
  EXPECT_EQ(seen.target, "/img/final.png");
  EXPECT_EQ(seen.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/115.0.0.0 Safari/537.36");
  // The Referer stays the URL first asked for, even on the last request after two redirects.
  EXPECT_EQ(seen.referer, trimmed);
  EXPECT_EQ(seen.via, "");
  ExpectCleanFolderAfterRemoving(result.value);
}

TEST_F(DownloadTest, GoesThroughTheConfiguredProxyOrElseTheEnvironmentOne) {
  if (!fs::exists(TinyProxy::kBinary)) GTEST_SKIP() << "tinyproxy is not installed";
  TinyProxy proxy(sandbox_.path());
  ASSERT_TRUE(proxy.ready());
  const std::string image = server_.url("/img/a.png");
  // Downloads once and returns the Via header the server saw. Standard output is captured because
  // the download prints a line about its proxy, which must match exactly.
  auto via_after_download = [&](const std::string& proxy_setting, const std::string& expected_line) {
    testing::internal::CaptureStdout();
    Result<std::string> result = Fetch(image, proxy_setting);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_line);
    EXPECT_FALSE(result.error) << result.error.message();
    ExpectCleanFolderAfterRemoving(result.value);
    return server_.seen().via;
  };

  {
    SCOPED_TRACE("configured proxy, NO_PROXY of the environment not applied");
    ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
    EXPECT_NE(via_after_download(proxy.url(), "使用代理服务：" + proxy.url() + "\n").find("tinyproxy"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("HTTP_PROXY, which libcurl alone would ignore");
    ScopedEnv http_proxy("HTTP_PROXY", proxy.url().c_str());
    // The printed line names only a configured proxy. With one from the environment nothing
    // follows the colon, so the Via header has to tell that it was used.
    EXPECT_NE(via_after_download("", "使用代理服务：\n").find("tinyproxy"), std::string::npos);
  }
  {
    SCOPED_TRACE("http_proxy");
    ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
    EXPECT_NE(via_after_download("", "使用代理服务：\n").find("tinyproxy"), std::string::npos);
  }
  {
    SCOPED_TRACE("NO_PROXY exempts the host");
    ScopedEnv http_proxy("HTTP_PROXY", proxy.url().c_str());
    ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
    // The same line is printed although the request goes directly, and only the empty Via header
    // shows it.
    EXPECT_EQ(via_after_download("", "使用代理服务：\n"), "");
  }
  {
    SCOPED_TRACE("HTTPS_PROXY is for https only, ALL_PROXY for nothing");
    // The image has a plain http URL, so neither of the two variables may bring the proxy into
    // play.
    ScopedEnv https_proxy("HTTPS_PROXY", proxy.url().c_str());
    ScopedEnv all_proxy("ALL_PROXY", proxy.url().c_str());
    EXPECT_EQ(via_after_download("", "使用代理服务：\n"), "");
  }
}

TEST_F(DownloadTest, ProxyThatDoesNotParseStopsBeforeAnythingIsSent) {
  // In turn: no scheme, plain words, no host, and a port followed by a backslash and the letter n,
  // not a line break.
  for (const char* value : {"127.0.0.1:8080", "not a proxy", "http://", "http://127.0.0.1:1\\n"}) {
    SCOPED_TRACE(value);
    int before = server_.requests();
    testing::internal::CaptureStdout();
    Result<std::string> result = Fetch(server_.url("/img/a.png"), value);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error.message().find("proxy"), std::string::npos) << result.error.message();
    EXPECT_EQ(result.value, "");
    // An unchanged counter shows that the download did not fall back to a direct connection when
    // the proxy was refused.
    EXPECT_EQ(server_.requests(), before);
    ExpectCleanFolderAfterRemoving(result.value);
  }
}

TEST_F(DownloadTest, ConcurrentDownloadsOfOneUrlGetFilesOfTheirOwn) {
  // Sized in advance, so each thread can write its own element while the vector itself never
  // moves.
  std::vector<Result<std::string>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = Fetch(server_.url("/img/same.png")); });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> paths;
  for (const auto& result : results) {
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(test::ReadFile(result.value), kImage);
    paths.insert(result.value);
  }
  // A set keeps equal paths once, so eight entries mean eight different files for one URL.
  EXPECT_EQ(paths.size(), results.size());
  for (const auto& path : paths) fs::remove(path);
  EXPECT_TRUE(fs::is_empty(folder_));
}

// '?' stands for one character of the random alphabet.
bool MatchesName(const std::string& name, const std::string& pattern) {
  static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Equal lengths make the index valid in both strings and also fix how many random characters a
  // name may have.
  if (name.size() != pattern.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (pattern[i] == '?' ? kAlphabet.find(name[i]) == std::string::npos : name[i] != pattern[i]) return false;
  }
  return true;
}

TEST(FileNameFromUrl, FollowsTheUrlAndStaysOneSafeName) {
  struct Case {
    std::string url;
    const char* content_type;
    // Each name starts with three random characters and an underscore. Where the last part of the
    // path has no extension, as in "/a/photo", eight more random characters replace it and the
    // type supplies the extension; "example.com" counts as having one. Only a slash separates:
    // backslashes stay as plain characters, and the zero byte and the tab become underscores.
    const char* pattern;
  } cases[] = {
      {"http://h/a/Photo.JPG?x=1", "image/jpeg", "???_photo.jpg"},
      {"http://h/a/photo", "image/png", "???_????????.png"},
      {"http://h/a/", "image/gif", "???_????????.gif"},
      {"http://example.com", "image/png", "???_example.com"},
      {"just words.Png", "image/png", "???_just words.png"},
      {"http://h/x", "image/jpeg; charset=x", "???_????????.jpeg; charset=x"},
      {"http://h/x", "image/svg+xml", "???_????????.svg+xml"},
      {"http://h/x", "image/a\\b/c", "???_????????.a\\b"},
      {"http://h/..", "image/png", "???_.."},
      {"http://h/a\\..\\..\\evil.png", "image/png", "???_a\\..\\..\\evil.png"},
      {"http://h/%2E%2E%2Fetc%2Fpasswd.png", "image/png", "???_%2e%2e%2fetc%2fpasswd.png"},
      {std::string("http://h/a\0b.PNG", 16), "image/png", "???_a_b.png"},
      {"http://h/C:\\x<y>|z\"\t.png", "image/png", "???_c:\\x<y>|z\"_.png"},
      {"http://h/ÄÖÜ-Ωmega-ДОМ.JPG", "image/jpeg", "???_äöü-ωmega-дом.jpg"},
  };
  for (const Case& c : cases) {
    std::string name = getFileNameFromUrl(c.url, c.content_type);
    EXPECT_TRUE(MatchesName(name, c.pattern)) << c.url << " gave " << name;
  }
  // The same URL must give different names; eleven random characters out of 36 make an accidental
  // match all but impossible.
  EXPECT_NE(getFileNameFromUrl("http://h/a/photo", "image/png"), getFileNameFromUrl("http://h/a/photo", "image/png"));
}

TEST(FileNameFromUrl, LongNamesAreShortenedKeepingTheExtensionAndWholeCharacters) {
  std::string ascii = getFileNameFromUrl("http://h/" + std::string(5000, 'a') + ".PNG", "image/png");
  // Characters of one byte can fill the limit exactly.
  EXPECT_EQ(ascii.size(), kMaxDownloadNameBytes);
  EXPECT_TRUE(ascii.ends_with("aaa.png")) << ascii;

  std::string many_umlauts;
  // Each of these letters takes two bytes, so a cut at a fixed byte could split one.
  for (int i = 0; i < 3000; ++i) many_umlauts += "\xC3\xBC";
  std::string umlauts = getFileNameFromUrl("http://h/" + many_umlauts + ".png", "image/png");
  // At most, not exactly: a byte that would hold only half a letter is left unused.
  EXPECT_LE(umlauts.size(), kMaxDownloadNameBytes);
  EXPECT_TRUE(umlauts.ends_with("\xC3\xBC.png")) << umlauts;

  // Here nearly the whole length lies in the extension, and the limit must hold all the same.
  std::string long_extension = getFileNameFromUrl("http://h/a." + std::string(400, 'b'), "image/png");
  EXPECT_EQ(long_extension.size(), kMaxDownloadNameBytes);
}

}  // namespace
}  // namespace vexilo

// The one reader of answer heads, which the download and the upload request both use: each
// answer's status line starts its head afresh, and only the first Location and Content-Type of
// an answer count.
TEST(AnswerHead, ReadsEachAnswerAfreshWithTheFirstOfEachField) {
  vexilo::http::AnswerHead head;
  using Line = vexilo::http::AnswerHead::Line;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 302 Found\r\n", "Location: /a.png\r\n",
                           "location: /b.png\r\n", "Retry-After: 5\r\n", "\r\n", "HTTP/2 503 \r\n",
                           "CONTENT-TYPE:  image/png ; q=1 \r\n", "Content-Type: text/html\r\n",
                           "Content-Length: 123\r\n", "Retry-After-Not: 9\r\n"}) {
    EXPECT_EQ(head.Take(line), std::string_view(line) == "\r\n" ? Line::kEnd : Line::kField) << line;
    // Looked at halfway, because the next status line clears these fields. The second Location, in
    // lower case, must not have replaced the first.
    if (std::string_view(line) == "Retry-After: 5\r\n") {
      EXPECT_EQ(head.status, 302);
      EXPECT_EQ(head.location, "/a.png");
    }
  }
  EXPECT_EQ(head.status, 503);
  EXPECT_FALSE(head.has_location);
  EXPECT_EQ(head.location, "");
  // The value from the 302 answer is gone, and "Retry-After-Not" must not be taken for the field
  // whose name it begins with.
  EXPECT_EQ(head.retry_after, "");
  // Blanks around the value are dropped and those inside are kept; the later text/html does not
  // count.
  EXPECT_EQ(head.content_type, "image/png ; q=1");
  EXPECT_EQ(head.content_length, 123u);
  EXPECT_EQ(head.Take("Retry-After: " + std::string(100, '7') + "\r\n"), Line::kField);
  // Of a hundred digits 64 are kept, so a server cannot make this field grow without bound.
  EXPECT_EQ(head.retry_after, std::string(64, '7'));
  // A bare line feed ends the head just as a carriage return with a line feed does.
  EXPECT_EQ(head.Take("\n"), Line::kEnd);
}
