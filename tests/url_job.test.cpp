#include "pipeline/url_job.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/config.h"
#include "base/limits.h"
#include "base/sha256.h"
#include "model/urls.h"
#include "net/http_client.h"
#include "pipeline/worker_threads.h"
#include "support/devhost_fixture.h"
#include "support/env_var.h"
#include "support/fixtures.h"
#include "support/loopback_server.h"
#include "support/photo_tags.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::kHostToken;
using test::kHostUid;
using test::MakeJpeg;

// Requests for /img/<width>.jpg so far.
std::atomic<int> image_requests{0};

const std::string kExifId("Exif\0\0", 6);

// A phone's photo with its position in EXIF.
std::string GpsJpeg() { return test::WithJpegSegments(MakeJpeg(24, 12), test::MakeExif({}), "", ""); }

// Files the cleaning cannot vouch for: a HEIC with the photo's EXIF, and a JPEG whose comment
// after the scan is too short to hold its own length, with a photo and its position behind it.
std::string Heic() { return std::string("\0\0\0\x18" "ftypheic\0\0\0\0" "mif1heic", 24) + test::MakeExif({}); }
std::string BrokenCommentJpeg() {
  const std::string plain = MakeJpeg(24, 12);
  return plain.substr(0, plain.size() - 2) + std::string("\xFF\xFE\x00\x01\xFF\xD9", 6) + GpsJpeg();
}

// Images of distinct widths at /img/<width>.jpg, one that breaks off at /cut.jpg, and an HTML
// page at /page.
void ImageRoutes(httplib::Server& server) {
  server.Get("/gps.jpg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(GpsJpeg(), "image/jpeg");
  });
  server.Get("/photo.heic", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Heic(), "image/heic");
  });
  server.Get("/broken-comment.jpg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(BrokenCommentJpeg(), "image/jpeg");
  });
  server.Get("/cut.jpg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(5000, "image/jpeg", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("\xff\xd8\xff\xe0", 4);
      return false;
    });
  });
  server.Get(R"(/img/(\d+)\.jpg)", [](const httplib::Request& req, httplib::Response& res) {
    ++image_requests;
    res.set_content(MakeJpeg(std::stoi(req.matches[1]), 12), "image/jpeg");
  });
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>not here</body></html>", "text/html");
  });
}

// Image addresses that never finish on their own: a body without end, a gzip body that inflates
// beyond what a download may write, and one that trickles. Each ends when the client hangs up.
void EndlessImageRoutes(httplib::Server& server) {
  server.Get("/endless.jpg", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/jpeg", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  server.Get("/bomb.jpg", [](const httplib::Request&, httplib::Response& res) {
    static const std::string bomb = test::GzipOfZeros(2 * static_cast<size_t>(kMaxDownloadBytes));
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "image/jpeg");
  });
  server.Get("/trickle.jpg", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/jpeg", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(200ms);
      return sink.write("x", 1);
    });
  });
  // An upload address that answers a byte at a time.
  server.Post("/trickle-upload", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(200ms);
      return sink.write(" ", 1);
    });
  });
}

// Upload addresses whose answers a real host gives seldom but a client must survive.
void OddHostRoutes(httplib::Server& server) {
  const std::string data =
      R"({"relative_path":"a.jpg","url":"http://h/i/a.jpg","thumbnail_url":"http://h/t/a.jpg","image_width":5,)"
      R"("image_height":5,"client_name":"odd","imgid":"x","delete":"http://h/d/x"})";
  server.Post("/ok-without-data", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":200,"msg":"ok","data":""})", "application/json");
  });
  server.Post("/refused-with-data", [data](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":403,"msg":"quota exceeded","data":)" + data + "}", "application/json");
  });
  server.Post("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"code\":", 8);
      return false;
    });
  });
}

class URLJobTest : public test::DevHostFixture {
 protected:
  void SetUp() override {
    fs::create_directories(temp_folder());
    DevHostFixture::SetUp();
    RestartClient(test::Options(5ms));
  }

  fs::path temp_folder() const { return sandbox_ / "tmp"; }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_folder())) names.push_back(entry.path().filename());
    return names;
  }

  std::vector<int64_t> Paste(const std::vector<std::string>& urls) {
    std::string text;
    for (const auto& url : urls) text += url + "\n";
    EXPECT_FALSE(InsertURLS(db(), text));
    const int64_t last = std::stoll(db_.Query("SELECT max(id) FROM vx_urls"));
    std::vector<int64_t> ids;
    for (size_t i = 0; i < urls.size(); ++i) ids.push_back(last - static_cast<int64_t>(urls.size() - 1 - i));
    return ids;
  }

  std::string Column(int64_t id, const std::string& column) const {
    return db_.Query("SELECT \"" + column + "\" FROM vx_urls WHERE id = " + std::to_string(id));
  }

  test::NoProxyEnv no_proxy_;
  // Downloads land in the system's temporary folder; a private one shows every leftover.
  test::ScopedEnv tmpdir_{"TMPDIR", temp_folder().c_str()};
  test::LoopbackServer images_{ImageRoutes};
};

TEST_F(URLJobTest, BatchJobReHostsPastedUrlsUnchanged) {
  const auto ids = Paste({images_.Url("/img/20.jpg"), images_.Url("/page"), "  " + images_.Url("/img/31.jpg")});
  URLUploadVexilo(client());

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
  EXPECT_NE(Log().find("图片下载失败:" + host_->UploadUrl() + "失败原因:URL does not point to an image"),
            std::string::npos)
      << Log();
  EXPECT_EQ(host_->UploadCount(), 2);
  EXPECT_TRUE(Leftovers().empty());
}

// Re-hosting sends what the folder job sends: the image without its position unless the user
// keeps it, and nothing of a file the cleaning cannot vouch for.
TEST_F(URLJobTest, ReHostedImagesGoWithoutTheirPositionUnlessItIsKept) {
  const auto ids = Paste({images_.Url("/gps.jpg"), images_.Url("/photo.heic"), images_.Url("/broken-comment.jpg")});
  URLUploadVexilo(client());
  ASSERT_EQ(Column(ids[0], "state"), "2") << Log();
  const std::string served = Served(Column(ids[0], "url"));
  EXPECT_TRUE(test::JpegSegments(served, 0xE1, kExifId).empty());
  EXPECT_TRUE(test::JpegScanData(served) == test::JpegScanData(GpsJpeg()));
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Column(ids[i], "state"), "1");
  }
  EXPECT_NE(Log().find("去除位置信息失败:"), std::string::npos) << Log();
  EXPECT_EQ(host_->UploadCount(), 1);
  EXPECT_TRUE(Leftovers().empty());

  ASSERT_FALSE(client().config().LoadString("http_proxy = \"\"\n[api]\napi = \"" + host_->UploadUrl() + "\"\nuid = \"" +
                                            kHostUid + "\"\ntoken = \"" + kHostToken +
                                            "\"\n[upload]\nkeep_location = true\nskip_duplicates = false\n"));
  const int64_t kept = Paste({images_.Url("/gps.jpg")})[0];
  URLUploadVexilo(client());
  ASSERT_EQ(Column(kept, "state"), "2") << Log();
  EXPECT_TRUE(Served(Column(kept, "url")) == GpsJpeg());
}

// The job hands the configured proxy to its downloads: one that does not parse fails them
// before anything is fetched.
TEST_F(URLJobTest, DownloadsGoThroughTheConfiguredProxy) {
  ASSERT_FALSE(client().config().LoadString("http_proxy = \"not a proxy\"\n[api]\napi = \"" + host_->UploadUrl() +
                                            "\"\nuid = \"u\"\ntoken = \"t\"\n"));
  const auto ids = Paste({images_.Url("/img/21.jpg")});
  const int before = image_requests.load();
  URLUploadVexilo(client());
  EXPECT_EQ(Column(ids[0], "state"), "1");
  EXPECT_EQ(image_requests.load(), before);
  EXPECT_NE(Log().find("失败原因:parse proxy address"), std::string::npos) << Log();
}

// The hash is taken from the bytes as they are downloaded: another URL serving the same image
// takes the first one's links, and nothing is sent for it.
TEST_F(URLJobTest, AnotherUrlOfAnImageUploadedBeforeTakesItsLinks) {
  const auto first = Paste({images_.Url("/img/20.jpg")});
  URLUploadVexilo(client());
  ASSERT_EQ(Column(first[0], "state"), "2");
  EXPECT_EQ(Column(first[0], "sha256"), Sha256Hex(MakeJpeg(20, 12).data(), MakeJpeg(20, 12).size()));

  const auto again = Paste({images_.Url("/img/20.jpg?size=large"), images_.Url("/img/21.jpg")});
  URLUploadVexilo(client());
  EXPECT_EQ(Column(again[0], "state"), "2");
  EXPECT_EQ(Column(again[0], "url"), Column(first[0], "url"));
  EXPECT_EQ(Column(again[1], "state"), "2");
  EXPECT_EQ(host_->UploadCount(), 2) << "20.jpg once, 21.jpg once";
  EXPECT_NE(Log().find("跳过重复图片:"), std::string::npos) << Log();
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(URLJobTest, UnreachableHostLeavesRowsPendingUntilItIsBack) {
  const auto ids = Paste({images_.Url("/img/9.jpg"), images_.Url("/img/10.jpg")});
  image_requests = 0;
  host_->Stop();
  URLUploadVexilo(client());
  for (int64_t id : ids) EXPECT_EQ(Column(id, "state"), "0");
  EXPECT_NE(Log().find("创建HTTP请求失败:" + temp_folder().string()), std::string::npos) << Log();
  // The downloads wait for the next attempt, which sends them without downloading again.
  EXPECT_EQ(Leftovers().size(), 2u);

  RestartHost();
  PassRetryWaits();
  URLUploadVexilo(client());
  for (int64_t id : ids) EXPECT_EQ(Column(id, "state"), "2");
  EXPECT_EQ(image_requests.load(), 2);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(URLJobTest, OverlappingRunsUploadEachRowOnce) {
  // The host holds every upload, so the first run's rows stay pending, claimed by workers that
  // still run, while the second run reads them.
  test::HoldingHost held;
  ASSERT_FALSE(client().config().LoadString("http_proxy = \"\"\n[api]\napi = \"" + held.UploadUrl() +
                                            "\"\nuid = \"u\"\ntoken = \"t\"\n"));
  Paste({images_.Url("/img/8.jpg"), images_.Url("/img/9.jpg"), images_.Url("/img/10.jpg"),
         images_.Url("/img/11.jpg")});
  std::thread first([this] { URLUploadVexilo(client()); });
  ASSERT_TRUE(test::WaitFor([&] { return held.Received().size() == 4; })) << held.Received().size();

  // Two more rows only the second run can take: their uploads show it has read its rows.
  Paste({images_.Url("/img/12.jpg"), images_.Url("/img/13.jpg")});
  std::thread second([this] { URLUploadVexilo(client()); });
  auto uploaded = [&](const std::string& name) {
    const auto received = held.Received();
    return std::any_of(received.begin(), received.end(), [&](const std::string& file) { return file.ends_with(name); });
  };
  const bool second_started = test::WaitFor([&] { return uploaded("_12.jpg") && uploaded("_13.jpg"); });
  held.Release();
  first.join();
  second.join();
  ASSERT_TRUE(second_started);

  // Downloaded files are named after the URL, behind a random prefix of three characters.
  std::vector<std::string> received;
  for (const std::string& file : held.Received()) received.push_back(file.substr(file.find('_')));
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"_10.jpg", "_11.jpg", "_12.jpg", "_13.jpg", "_8.jpg", "_9.jpg"}));
  EXPECT_EQ(db_.Query("SELECT count(*) FROM vx_urls WHERE state = 2"), "6");
  EXPECT_EQ(client().url_job().workers.count(), 0);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(URLJobTest, SingleUploadReportsTheHostsVerdict) {
  test::LoopbackServer odd(OddHostRoutes);
  struct Case {
    const char* name;
    std::string source;
    std::string api;
    std::string token;
    int state;
    std::optional<std::string> error;  // nothing: no error expected
    std::string log;                   // expected somewhere in the log
    bool printed = false;
  };
  const std::string image = images_.Url("/img/14.jpg");
  const std::vector<Case> cases = {
      {"accepted", image, host_->UploadUrl(), kHostToken, 2, std::nullopt, ""},
      // The host says success but gives nothing to record: the user hears of it.
      {"code 200 without data", image, odd.Url("/ok-without-data"), kHostToken, 1,
       "the image host's answer carries no usable image data", R"(失败原因:{"code":200,"msg":"ok","data":""})"},
      {"code 401", image, host_->UploadUrl(), "wrong", 0, "UID or token is wrong",
       "失败原因:UID or token is wrong\n"},
      {"code 403 with a data object", image, odd.Url("/refused-with-data"), kHostToken, 0, "quota exceeded",
       "失败原因:quota exceeded\n"},
      {"answer breaks off", image, odd.Url("/broken"), kHostToken, 1, "", "上传失败:" + temp_folder().string(), true},
      {"image breaks off", images_.Url("/cut.jpg"), host_->UploadUrl(), kHostToken, 1, "",
       "图片下载失败:" + host_->UploadUrl() + "失败原因:"},
      {"no image at the URL", images_.Url("/page"), host_->UploadUrl(), kHostToken, 1,
       "URL does not point to an image",
       "图片下载失败:" + host_->UploadUrl() + "失败原因:URL does not point to an image\n"},
      // The cleaning refuses what it cannot vouch for, on this road as on the job's.
      {"a HEIC at the URL", images_.Url("/photo.heic"), host_->UploadUrl(), kHostToken, 1,
       "不是 JPEG、PNG、GIF、WebP 或 BMP 图片", "去除位置信息失败:" + temp_folder().string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    const int64_t id = Paste({c.source})[0];

    testing::internal::CaptureStdout();
    Result<std::string> result = URLUploadOne(client(), c.source, {c.api, kHostUid, c.token, ""}, id);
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
    EXPECT_EQ(printed.find("应该到这里了吧？") != std::string::npos, c.printed) << printed;
    if (c.state == 2) {
      EXPECT_EQ(Served(Column(id, "url")), MakeJpeg(14, 12));
    }
    EXPECT_EQ(Log().find(kHostToken), std::string::npos);
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(URLJobTest, PeersThatNeverFinishFailTheRowWithinTheLimitsAndLeaveNoFile) {
  // A speed floor of 100 bytes a second over one second, and ten seconds for a whole download.
  RestartClient(test::Options(5ms, {2, 1, 100, 10}));
  test::LoopbackServer peers(EndlessImageRoutes);
  const std::string image = images_.Url("/img/15.jpg");
  struct Case {
    const char* name;
    std::string source;
    std::string api;
  } cases[] = {
      {"endless image body", peers.Url("/endless.jpg"), host_->UploadUrl()},
      {"gzip image body over 64 MiB inflated", peers.Url("/bomb.jpg"), host_->UploadUrl()},
      {"image body trickles", peers.Url("/trickle.jpg"), host_->UploadUrl()},
      {"upload answer trickles", image, peers.Url("/trickle-upload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Paste({c.source})[0];
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    Result<std::string> result = URLUploadOne(client(), c.source, {c.api, kHostUid, kHostToken, ""}, id);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(Column(id, "state"), "1");
    EXPECT_TRUE(Leftovers().empty());
  }
  EXPECT_EQ(host_->UploadCount(), 0);

  // The batch job meets the same peers side by side and still re-hosts the good row.
  const auto ids = Paste({peers.Url("/endless.jpg"), peers.Url("/bomb.jpg"), peers.Url("/trickle.jpg"), image});
  const auto started = std::chrono::steady_clock::now();
  URLUploadVexilo(client());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Too much data fails for good; a download that ran out of time may pass another time and
  // waits for its next attempt.
  EXPECT_EQ(Column(ids[0], "state"), "1");
  EXPECT_EQ(Column(ids[1], "state"), "1");
  EXPECT_EQ(Column(ids[2], "state") + Column(ids[2], "attempts"), "01");
  EXPECT_EQ(Column(ids[3], "state"), "2");
  EXPECT_EQ(Served(Column(ids[3], "url")), MakeJpeg(15, 12));
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace vexilo
