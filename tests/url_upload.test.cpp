/*
 * Exercises the pipeline that downloads pasted image URLs and uploads them to an image host, using
 * real HTTP servers on the loopback address. The fixture pastes URLs as rows of vx_urls, runs the
 * batch job or a single upload, then checks the row's state, the bytes the host serves, the log
 * and the temporary folder. In these checks state 0 is a row still pending, 1 a failed one and 2
 * an uploaded one. Configuration, worker pace, log path and environment are process-wide, so SetUp
 * must point them at the sandbox before any upload runs.
 */
#include "pipeline/url_job.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/worker_pool.h"
#include "base/error_log.h"
#include "devhost.h"
#include "model/config.h"
#include "model/urls.h"
#include "support/fixtures.h"
#include "support/sandbox.h"
#include "support/test_database.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUid = "uid-1";
// One test searches the log for this text, so it must be something no log message contains by
// itself.
constexpr const char* kToken = "token-secret-42";

using test::MakeJpeg;

// An httplib server on a loopback port of its own, stopped and joined on destruction.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    // Binding comes before the thread starts, so the port is known to Url() as soon as the
    // constructor returns; connections are accepted once the wait below ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    test::WaitFor([this] { return server_.is_running(); });
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Images of distinct widths at /img/<width>.jpg, one that breaks off at /cut.jpg, and an HTML
// page at /page.
void ImageRoutes(httplib::Server& server) {
  server.Get("/cut.jpg", [](const httplib::Request&, httplib::Response& res) {
    // Announces 5000 bytes, writes 4 and returns false, which makes httplib drop the connection,
    // so the client sees a body shorter than its declared length.
    res.set_content_provider(5000, "image/jpeg", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("\xff\xd8\xff\xe0", 4);
      return false;
    });
  });
  server.Get(R"(/img/(\d+)\.jpg)", [](const httplib::Request& req, httplib::Response& res) {
    // The width comes from the path: /img/20.jpg answers with MakeJpeg(20, 12). A test can make
    // the same call to get the bytes it expects back from the host.
    res.set_content(MakeJpeg(std::stoi(req.matches[1]), 12), "image/jpeg");
  });
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>not here</body></html>", "text/html");
  });
}

// Upload addresses whose answers a real host gives seldom but a client must survive.
void OddHostRoutes(httplib::Server& server) {
  // A complete data object as JSON text, spliced into the refusal below so that its code alone
  // marks the answer as a failure.
  const std::string data =
      R"({"relative_path":"a.jpg","url":"http://h/i/a.jpg","thumbnail_url":"http://h/t/a.jpg","image_width":5,)"
      R"("image_height":5,"client_name":"odd","imgid":"x","delete":"http://h/d/x"})";
  server.Post("/ok-without-data", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":200,"msg":"ok","data":""})", "application/json");
  });
  // The handler outlives this function, so it captures the text by value.
  server.Post("/refused-with-data", [data](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":403,"msg":"quota exceeded","data":)" + data + "}", "application/json");
  });
  server.Post("/broken", [](const httplib::Request&, httplib::Response& res) {
    // Sends 8 of the 1000 announced bytes, so the answer stops in the middle of its JSON.
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"code\":", 8);
      return false;
    });
  });
}

class URLUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogPath((sandbox_ / "vexilo.log").string());
    SetWorkerPaceForTest(5ms);
    // With a proxy set in the environment, requests to the loopback servers could be sent through
    // it instead of going direct.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    // Downloads land in the system's temporary folder; a private one shows every leftover.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    fs::create_directories(temp_folder());
    setenv("TMPDIR", temp_folder().c_str(), 1);

    host_ = std::make_unique<devhost::DevHost>(devhost::Options{sandbox_ / "host", kUid, kToken});
    // Port 0 lets the system pick a free port; the one chosen is kept so that a test can restart
    // the host at the address already in the configuration.
    port_ = host_->Start("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    ASSERT_FALSE(Config().LoadString("http_proxy = \"\"\n[api]\napi = \"" + host_->UploadUrl() + "\"\nuid = \"" +
                                     kUid + "\"\ntoken = \"" + kToken + "\"\n"));
  }

  // Puts back the process-wide settings, so that later tests in the same program don't inherit the
  // short pace, this host's address or a TMPDIR inside this sandbox.
  void TearDown() override {
    host_->Stop();
    SetWorkerPaceForTest(1s);
    Config().LoadString("");
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  fs::path temp_folder() const { return sandbox_ / "tmp"; }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_folder())) names.push_back(entry.path().filename());
    return names;
  }

  // Inserts the URLs as one pasted text and returns their row ids in the same order. The ids are
  // counted back from the highest one, so each URL must give exactly one row (no blank entries)
  // and nothing else may insert meanwhile.
  std::vector<int64_t> Paste(const std::vector<std::string>& urls) {
    std::string text;
    for (const auto& url : urls) text += url + "\n";
    EXPECT_FALSE(InsertURLS(text));
    const int64_t last = std::stoll(db_.Query("SELECT max(id) FROM vx_urls"));
    std::vector<int64_t> ids;
    // With three URLs and a highest id of 7 this gives 7-2=5, 7-1=6 and 7-0=7.
    for (size_t i = 0; i < urls.size(); ++i) ids.push_back(last - static_cast<int64_t>(urls.size() - 1 - i));
    return ids;
  }

  std::string Column(int64_t id, const std::string& column) const {
    return db_.Query("SELECT \"" + column + "\" FROM vx_urls WHERE id = " + std::to_string(id));
  }
  std::string Log() const { return test::ReadFile(sandbox_ / "vexilo.log"); }

  std::string Served(const std::string& link) const { return test::ServedBy(host_->BaseUrl(), link); }

  test::TestDatabase db_;
  // Declared ahead of host_, so it is destroyed after the host whose folder lies inside it.
  test::Sandbox sandbox_;
  LoopbackServer images_{ImageRoutes};
  std::unique_ptr<devhost::DevHost> host_;
  int port_ = 0;
  // Empty when TMPDIR was not set before the test; TearDown then unsets it rather than leaving a
  // value behind.
  std::optional<std::string> old_tmpdir_;
};

TEST_F(URLUploadTest, BatchJobReHostsPastedUrlsUnchanged) {
  // The leading blanks of the third URL must not stop its download, and the page in the middle
  // must not stop the row after it.
  const auto ids = Paste({images_.Url("/img/20.jpg"), images_.Url("/page"), "  " + images_.Url("/img/31.jpg")});
  URLUploadVexilo();

  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    const int width = i == 0 ? 20 : 31;
    EXPECT_EQ(Column(ids[i], "state"), "2");
    EXPECT_EQ(Column(ids[i], "image_width"), std::to_string(width));
    EXPECT_NE(Column(ids[i], "imgid"), "");
    // Never recompressed: the host serves the very bytes the image server sent.
    EXPECT_EQ(Served(Column(ids[i], "url")), MakeJpeg(width, 12));
  }
  EXPECT_EQ(Column(ids[1], "state"), "1");
  // The message says that the image download failed and gives the reason; the address in it is the
  // upload URL, not that of the image.
  EXPECT_NE(Log().find("图片下载失败:" + host_->UploadUrl() + "失败原因:URL does not point to an image"),
            std::string::npos)
      << Log();
  // The page is turned down before anything is sent, so the host counts two uploads for three
  // rows.
  EXPECT_EQ(host_->UploadCount(), 2);
  EXPECT_TRUE(Leftovers().empty());
}

// Images can still be downloaded here, only the upload fails. The rows must stay at 0 rather than
// go to 1, so that the next run picks them up again.
TEST_F(URLUploadTest, UnreachableHostLeavesRowsPendingUntilItIsBack) {
  const auto ids = Paste({images_.Url("/img/9.jpg"), images_.Url("/img/10.jpg")});
  host_->Stop();
  URLUploadVexilo();
  for (int64_t id : ids) EXPECT_EQ(Column(id, "state"), "0");
  EXPECT_NE(Log().find("创建HTTP请求失败:" + temp_folder().string()), std::string::npos) << Log();
  EXPECT_TRUE(Leftovers().empty());

  // The configuration still holds the old upload URL, so the host has to come back on the same
  // port.
  ASSERT_EQ(host_->Start("127.0.0.1", port_), port_);
  URLUploadVexilo();
  for (int64_t id : ids) EXPECT_EQ(Column(id, "state"), "2");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(URLUploadTest, OverlappingRunsUploadEachRowOnce) {
  host_->SetMode(devhost::Mode::kStall, 400ms);
  SetWorkerPaceForTest(30ms);
  Paste({images_.Url("/img/8.jpg"), images_.Url("/img/9.jpg"), images_.Url("/img/10.jpg"),
         images_.Url("/img/11.jpg")});

  std::thread first([] { URLUploadVexilo(); });
  // The second run starts while the first should still be waiting on the stalled host, and must
  // leave alone the rows already taken.
  std::this_thread::sleep_for(80ms);
  std::thread second([] { URLUploadVexilo(); });
  first.join();
  second.join();

  // This count is the real proof: a row uploaded twice would still end in state 2 and pass the
  // next check.
  EXPECT_EQ(host_->UploadCount(), 4);
  EXPECT_EQ(db_.Query("SELECT count(*) FROM vx_urls WHERE state = 2"), "4");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(URLUploadTest, SingleUploadReportsTheHostsVerdict) {
  LoopbackServer odd(OddHostRoutes);
  struct Case {
    const char* name;
    std::string source;
    std::string api;
    std::string token;
    // A refusal by the host with an error code leaves 0, a failed download or unusable answer
    // gives 1, and success gives 2.
    int state;
    // An empty text means that an error must be returned but its wording is not checked.
    std::optional<std::string> error;  // nothing: no error expected
    std::string log;                   // expected somewhere in the log
    bool printed = false;
  };
  const std::string image = images_.Url("/img/14.jpg");
  const std::vector<Case> cases = {
      {"accepted", image, host_->UploadUrl(), kToken, 2, std::nullopt, ""},
      {"code 200 without data", image, odd.Url("/ok-without-data"), kToken, 1, std::nullopt,
       R"(失败原因:{"code":200,"msg":"ok","data":""})"},
      {"code 401", image, host_->UploadUrl(), "wrong", 0, "UID or token is wrong",
       "失败原因:UID or token is wrong\n"},
      {"code 403 with a data object", image, odd.Url("/refused-with-data"), kToken, 0, "quota exceeded",
       "失败原因:quota exceeded\n"},
      {"answer breaks off", image, odd.Url("/broken"), kToken, 1, "", "上传失败:" + temp_folder().string(), true},
      {"image breaks off", images_.Url("/cut.jpg"), host_->UploadUrl(), kToken, 1, "",
       "图片下载失败:" + host_->UploadUrl() + "失败原因:"},
      {"no image at the URL", images_.Url("/page"), host_->UploadUrl(), kToken, 1,
       "URL does not point to an image",
       "图片下载失败:" + host_->UploadUrl() + "失败原因:URL does not point to an image\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so a message from an earlier one can't satisfy the search below.
    test::WriteFile(sandbox_ / "vexilo.log", "");
    const int64_t id = Paste({c.source})[0];

    // The capture spans the upload alone, and must be ended before the next case because
    // googletest allows one capture of stdout at a time.
    testing::internal::CaptureStdout();
    Result<std::string> result = URLUploadOne(c.source, c.api, kUid, c.token, id);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(Column(id, "state"), std::to_string(c.state));
    EXPECT_EQ(static_cast<bool>(result.error), c.error.has_value()) << result.error.message();
    if (c.error && !c.error->empty()) {
      EXPECT_EQ(result.error.message(), *c.error);
    }
    if (c.log.empty()) {
      EXPECT_EQ(Log(), "");
    } else {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
    // Checked both ways: the phrase must be printed when the answer breaks off and must be absent
    // in the other cases.
    EXPECT_EQ(printed.find("应该到这里了吧？") != std::string::npos, c.printed) << printed;
    if (c.state == 2) {
      // The accepted case uses /img/14.jpg, hence the 14; another successful case would need the
      // same image.
      EXPECT_EQ(Served(Column(id, "url")), MakeJpeg(14, 12));
    }
    EXPECT_EQ(Log().find(kToken), std::string::npos);
    EXPECT_TRUE(Leftovers().empty());
  }
}

}  // namespace
}  // namespace vexilo
