// The fast pace of the upload jobs and the skipping of images uploaded before, against hosts on
// loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "model/config.h"
#include "model/image_rows.h"
#include "model/urls.h"
#include "pipeline/folder_job.h"
#include "pipeline/scan.h"
#include "pipeline/client.h"
#include "pipeline/url_job.h"
#include "pipeline/worker_threads.h"
#include "support/devhost_fixture.h"
#include "support/fixtures.h"
#include "support/loopback_server.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A host that takes 50 ms over each upload, answers with a link named after the file, and
// counts how many uploads it held at once at most and how often it saw each file name.
class CountingHost {
 public:
  CountingHost()
      : server_([this](httplib::Server& server) {
          server.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.has_file("file") ? req.get_file_value("file").filename : "";
            {
              std::lock_guard lock(mutex_);
              ++seen_[name];
              peak_ = std::max(peak_, ++in_flight_);
            }
            std::this_thread::sleep_for(50ms);
            {
              std::lock_guard lock(mutex_);
              --in_flight_;
            }
            res.set_content(R"({"code":200,"data":{"relative_path":")" + name + R"(","url":"http://)" +
                                req.get_header_value("Host") + "/i/" + name +
                                R"(","thumbnail_url":"t","image_width":1,"image_height":1,"client_name":"c",)"
                                R"("imgid":"x","delete":"d"}})",
                            "application/json");
          });
          // Every link is served, so that an upload's links may be given to its duplicates.
          server.Get(R"(/i/(.+))", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("image", "image/jpeg");
          });
        }) {}

  std::string UploadUrl() const { return server_.Url("/upload"); }
  std::string Link(const std::string& name) const { return server_.Url("/i/" + name); }
  int peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  std::map<std::string, int> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int total() const {
    int sum = 0;
    for (const auto& [name, count] : seen()) sum += count;
    return sum;
  }

 private:
  mutable std::mutex mutex_;
  int in_flight_ = 0;
  int peak_ = 0;
  std::map<std::string, int> seen_;
  test::LoopbackServer server_;
};

class PaceTest : public test::DevHostFixture {
 protected:
  void SetUp() override {
    DevHostFixture::SetUp();
    RestartClient(test::Options(5ms));
  }
  void TearDown() override {
    // A run started in the background must be over before the database goes.
    test::WaitFor([this] { return !client().folder_job().fast_running && !client().url_job().fast_running; }, 30s);
    DevHostFixture::TearDown();
  }

  void Settings(const std::string& upload_url, const std::string& extra) {
    Error error = client().config().LoadString("[api]\napi = \"" + upload_url + "\"\nuid = \"" + test::kHostUid +
                                               "\"\ntoken = \"" + test::kHostToken + "\"\n" + extra);
    ASSERT_FALSE(error) << error.message();
  }

  fs::path Folder(const std::string& name, int count, int first_width = 10) {
    const fs::path folder = sandbox_ / name;
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      test::WriteFile(folder / ("p" + std::to_string(i) + ".jpg"), test::MakeJpeg(first_width + i, 8));
    }
    return folder;
  }

  int CountState(int state) const {
    return std::stoi(db_.Query("SELECT count(*) FROM vx_datas WHERE state = " + std::to_string(state)));
  }
};

TEST_F(PaceTest, FastPaceTakesAFolderAtOnceWithAtMostConcurrencyUploads) {
  CountingHost host;
  Settings(host.UploadUrl(), "[upload]\npace = \"fast\"\nconcurrency = 3\n[compress]\nmode = \"off\"\n");
  ASSERT_EQ(RunScan(db(), Folder("photos", 30).string()).outcome, ScanOutcome::kSuccess);

  // What a scan does: the job starts without waiting for the tick, and takes more than one
  // tick's twenty rows.
  client().RowsArePending(RowKind::kImage);
  ASSERT_TRUE(test::WaitFor([&] { return CountState(2) == 30; }, 60s)) << CountState(2);
  EXPECT_EQ(host.peak(), 3);
  EXPECT_EQ(host.seen().size(), 30u);
  EXPECT_EQ(host.total(), 30) << "each image once";
}

TEST_F(PaceTest, StandardPaceLeavesNewRowsToTheTick) {
  CountingHost host;
  Settings(host.UploadUrl(), "[compress]\nmode = \"off\"\n");
  ASSERT_EQ(RunScan(db(), Folder("photos", 2).string()).outcome, ScanOutcome::kSuccess);
  client().RowsArePending(RowKind::kImage);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.total(), 0);
}

TEST_F(PaceTest, AnImageUploadedBeforeTakesItsLinksWithoutBeingSent) {
  CountingHost host;
  Settings(host.UploadUrl(), "");  // replace mode: the first folder's photos are rewritten
  const fs::path first = Folder("first", 3);
  ASSERT_EQ(RunScan(db(), first.string()).outcome, ScanOutcome::kSuccess);
  UploadVexilo(client());
  ASSERT_EQ(CountState(2), 3);
  ASSERT_EQ(host.total(), 3);

  // Copies of the same photos elsewhere: as they were found, and as the client rewrote them.
  const fs::path second = sandbox_ / "second";
  fs::create_directories(second);
  for (int i = 0; i < 2; ++i) test::WriteFile(second / ("copy" + std::to_string(i) + ".jpg"), test::MakeJpeg(10 + i, 8));
  fs::copy_file(first / "p2.jpg", second / "rewritten.jpg");
  test::WriteFile(second / "new.jpg", test::MakeJpeg(40, 8));
  ASSERT_EQ(RunScan(db(), second.string()).outcome, ScanOutcome::kSuccess);
  ClearLog();
  UploadVexilo(client());

  EXPECT_EQ(CountState(2), 7);
  EXPECT_EQ(host.total(), 4) << "only new.jpg went up";
  for (const auto& [name, url] : std::map<std::string, std::string>{
           {"copy0.jpg", host.Link("p0.jpg")}, {"copy1.jpg", host.Link("p1.jpg")}, {"rewritten.jpg", host.Link("p2.jpg")}}) {
    EXPECT_EQ(db_.Query("SELECT url FROM vx_datas WHERE full_path = '" + (second / name).string() + "'"), url) << name;
    EXPECT_NE(Log().find("跳过重复图片:" + (second / name).string()), std::string::npos) << Log();
  }
}

// In the modes that send a copy or the photo as it is, copies of photos uploaded before are
// found the same way.
TEST_F(PaceTest, InCopyAndOffModeACopyOfAnUploadedImageIsNotSent) {
  CountingHost host;
  int width = 10;
  for (const char* mode : {"copy", "off"}) {
    SCOPED_TRACE(mode);
    Settings(host.UploadUrl(), std::string("[compress]\nmode = \"") + mode + "\"\n");
    const int sent = host.total();
    const fs::path first = Folder(std::string(mode) + "-first", 2, width);
    ASSERT_EQ(RunScan(db(), first.string()).outcome, ScanOutcome::kSuccess);
    UploadVexilo(client());
    const fs::path second = Folder(std::string(mode) + "-second", 2, width);
    ASSERT_EQ(RunScan(db(), second.string()).outcome, ScanOutcome::kSuccess);
    UploadVexilo(client());
    EXPECT_EQ(host.total(), sent + 2) << "only the first folder went up";
    for (const char* name : {"p0.jpg", "p1.jpg"}) {
      EXPECT_EQ(db_.Query("SELECT url FROM vx_datas WHERE full_path = '" + (second / name).string() + "'"),
                host.Link(name));
    }
    width += 10;
  }
  EXPECT_EQ(CountState(2), 8);
}

// The links of an earlier upload go to the same bytes only while the host still serves them,
// and only for the host and account they were uploaded to.
TEST_F(PaceTest, ADuplicateTakesOnlyLiveLinksOfTheSameHost) {
  Settings(host_->UploadUrl(), "[compress]\nmode = \"off\"\n");
  auto column = [&](const char* name, const fs::path& path) {
    return db_.Query(std::string("SELECT \"") + name + "\" FROM vx_datas WHERE full_path = '" + path.string() + "'");
  };
  const fs::path first = Folder("first", 2);
  ASSERT_EQ(RunScan(db(), first.string()).outcome, ScanOutcome::kSuccess);
  UploadVexilo(client());
  ASSERT_EQ(CountState(2), 2);

  // The first photo is deleted on the host; its link answers 404 from now on.
  const std::string deleted = column("url", first / "p0.jpg");
  ASSERT_NE(Served(column("delete", first / "p0.jpg")), "not served");
  ASSERT_EQ(Served(deleted), "not served");
  const fs::path second = Folder("second", 2);
  ASSERT_EQ(RunScan(db(), second.string()).outcome, ScanOutcome::kSuccess);
  UploadVexilo(client());
  EXPECT_EQ(CountState(2), 4);
  EXPECT_EQ(host_->UploadCount(), 3) << "p0 went up again, p1 took its links";
  EXPECT_NE(column("url", second / "p0.jpg"), deleted);
  EXPECT_EQ(Served(column("url", second / "p0.jpg")), test::ReadFile(second / "p0.jpg"));
  EXPECT_EQ(column("url", second / "p1.jpg"), column("url", first / "p1.jpg"));
  EXPECT_EQ(column("link_gone", first / "p0.jpg"), "1") << "the dead link is not asked again";

  // Another host: the first one's links are no upload to it.
  devhost::DevHost other(devhost::Options{sandbox_ / "other-host", test::kHostUid, test::kHostToken});
  ASSERT_GT(other.Start("127.0.0.1", 0), 0);
  Settings(other.UploadUrl(), "[compress]\nmode = \"off\"\n");
  const fs::path third = Folder("third", 2);
  ASSERT_EQ(RunScan(db(), third.string()).outcome, ScanOutcome::kSuccess);
  UploadVexilo(client());
  EXPECT_EQ(other.UploadCount(), 2);
  for (const char* name : {"p0.jpg", "p1.jpg"}) {
    EXPECT_EQ(column("url", third / name).rfind(other.BaseUrl(), 0), 0u) << column("url", third / name);
  }
  other.Stop();
}

TEST_F(PaceTest, WithTheSwitchOffTheSameImageGoesUpAgain) {
  CountingHost host;
  Settings(host.UploadUrl(), "[upload]\nskip_duplicates = false\n[compress]\nmode = \"off\"\n");
  ASSERT_EQ(RunScan(db(), Folder("first", 2).string()).outcome, ScanOutcome::kSuccess);
  UploadVexilo(client());
  ASSERT_EQ(RunScan(db(), Folder("second", 2).string()).outcome, ScanOutcome::kSuccess);
  UploadVexilo(client());
  EXPECT_EQ(CountState(2), 4);
  EXPECT_EQ(host.total(), 4);
  // The hashes are recorded all the same.
  EXPECT_EQ(db_.Query("SELECT count(DISTINCT sha256) FROM vx_datas WHERE sha256 != ''"), "2");
}

}  // namespace
}  // namespace vexilo
