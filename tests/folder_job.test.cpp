#include "pipeline/folder_job.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "model/config.h"
#include "model/image_rows.h"
#include "pipeline/scan.h"
#include "pipeline/task_events.h"
#include "pipeline/worker_threads.h"
#include "support/devhost_fixture.h"
#include "support/fixtures.h"
#include "support/loopback_server.h"
#include "support/photo_tags.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;
using test::MakeJpeg;

class FolderJobTest : public test::DevHostFixture {
 protected:
  void SetUp() override {
    DevHostFixture::SetUp();
    RestartClient(test::Options(5ms));
  }

  // Real JPEG files of distinct widths (8 + their number), one pending row each, in order.
  std::vector<int64_t> ScanFolder(int count, int first = 0) {
    std::filesystem::create_directories(sandbox_ / "photos");
    std::vector<DataTable> rows;
    for (int i = first; i < first + count; ++i) {
      DataTable row;
      row.TaskID = 1;
      row.FullPath = (sandbox_ / "photos" / ("p" + std::to_string(i) + ".jpg")).string();
      test::WriteFile(row.FullPath, MakeJpeg(8 + i, 8));
      rows.push_back(row);
    }
    EXPECT_FALSE(DataInsertBatch(db(), rows).error);
    const int64_t last = std::stoll(Query("SELECT max(id) FROM vx_datas"));
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) ids.push_back(last - count + 1 + i);
    return ids;
  }

  std::string Query(const std::string& sql) const { return db_.Query(sql); }
  std::string Column(int64_t id, const std::string& column) const {
    return Query("SELECT \"" + column + "\" FROM vx_datas WHERE id = " + std::to_string(id));
  }
  int CountState(int state) const {
    return std::stoi(Query("SELECT count(*) FROM vx_datas WHERE state = " + std::to_string(state)));
  }
};

TEST_F(FolderJobTest, ScannedFolderEndsUploadedWithEachRowsOwnImageServed) {
  const auto ids = ScanFolder(5);
  UploadVexilo(client());

  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Column(ids[i], "state"), "2");
    // Widths differ per file, so a worker that uploaded another row's file shows here.
    EXPECT_EQ(Column(ids[i], "image_width"), std::to_string(8 + i));
    EXPECT_EQ(Served(Column(ids[i], "url")), test::ReadFile(Column(ids[i], "full_path")));
    EXPECT_NE(Served(Column(ids[i], "thumbnail_url")), "not served");
  }
  EXPECT_EQ(host_->UploadCount(), 5);
}

// The job tells its listeners when a task's last row settles: once, with the task's counts,
// though its workers settle rows side by side.
// Whichever way a photo is prepared, what the host stores of it tells nobody where it was
// taken; the user's own file keeps its position, and a motion photo its video.
TEST_F(FolderJobTest, NoPositionReachesTheHostInAnyMode) {
  if (!test::HaveExiftool()) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) not installed";
  const std::string photoshop = test::MakePhotoshopBlockWithGps();
  const std::string app13 = std::string("\xFF\xED", 2) + static_cast<char>((photoshop.size() + 2) >> 8) +
                            static_cast<char>(photoshop.size() + 2) + photoshop;
  const std::string jpeg = test::WithJpegSegments(MakeJpeg(64, 48),
                                                  test::MakeExifWithGpsLinkedFrom(test::GpsLink::kFromIfd1),
                                                  test::MakeIptcLocationXmp(), "");
  const std::string motion = jpeg.substr(0, 2) + app13 + jpeg.substr(2) +
                             std::string("\0\0\0\x18" "ftypmp42 the video", 22);
  const std::string png = test::WithPngChunks(
      test::MakePng(32, 32), test::PngChunk("eXIf", test::MakeExifWithGpsLinkedFrom(test::GpsLink::kFromIfd1)) +
                                 test::PngChunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) +
                                                            test::MakeDroneXmp()));
  // What the cleaning cannot vouch for is not sent at all: a TIFF or HEIC under a JPEG's name,
  // and a JPEG whose broken comment hides a whole picture with a position behind it.
  const std::string tiff = test::MakeExif({});
  const std::string heic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0" "mif1heic", 24) + tiff;
  const std::string plain = MakeJpeg(64, 48);
  const std::string bad_comment = plain.substr(0, plain.size() - 2) + std::string("\xFF\xFE\x00\x01\xFF\xD9", 6) + jpeg;
  for (const char* mode : {"replace", "copy", "off"}) {
    SCOPED_TRACE(mode);
    ASSERT_FALSE(client().config().LoadString(std::string("http_proxy = \"\"\n[compress]\nmode = \"") + mode +
                                              "\"\n[api]\napi = \"" + host_->UploadUrl() + "\"\nuid = \"" +
                                              test::kHostUid + "\"\ntoken = \"" + test::kHostToken +
                                              // Each mode sends its own upload, not the links of the one before.
                                              "\"\n[upload]\nskip_duplicates = false\n"));
    const std::filesystem::path folder = sandbox_ / mode;
    std::filesystem::create_directories(folder);
    std::vector<DataTable> rows;
    for (const auto& [name, bytes] : {std::pair{"motion.jpg", motion}, std::pair{"drone.png", png}}) {
      DataTable row;
      row.TaskID = 1;
      row.FullPath = (folder / name).string();
      test::WriteFile(row.FullPath, bytes);
      rows.push_back(row);
    }
    std::vector<DataTable> refused;
    for (const auto& [name, bytes] :
         {std::pair{"tiff.jpg", tiff}, std::pair{"heic.jpg", heic}, std::pair{"bad-comment.jpg", bad_comment}}) {
      DataTable row;
      row.TaskID = 1;
      row.FullPath = (folder / name).string();
      test::WriteFile(row.FullPath, bytes);
      refused.push_back(row);
    }
    ASSERT_FALSE(DataInsertBatch(db(), rows).error);
    ASSERT_FALSE(DataInsertBatch(db(), refused).error);
    const int uploads_before = host_->UploadCount();
    UploadVexilo(client());
    EXPECT_EQ(host_->UploadCount(), uploads_before + static_cast<int>(rows.size()));
    for (const DataTable& row : refused) {
      SCOPED_TRACE(row.FullPath);
      EXPECT_EQ(Query("SELECT state FROM vx_datas WHERE full_path = '" + row.FullPath + "'"), "1");
      EXPECT_NE(Log().find(row.FullPath), std::string::npos) << Log();
    }
    EXPECT_TRUE(test::ReadFile(refused.back().FullPath) == bad_comment) << "nor is it rewritten";
    for (const DataTable& row : rows) {
      SCOPED_TRACE(row.FullPath);
      const std::string where = "WHERE full_path = '" + row.FullPath + "'";
      ASSERT_EQ(Query("SELECT state FROM vx_datas " + where), "2") << Log();
      const std::filesystem::path stored = folder / "stored";
      test::WriteFile(stored, Served(Query("SELECT url FROM vx_datas " + where)));
      EXPECT_EQ(test::ExiftoolLocationLines(stored.string()), "");
      EXPECT_EQ(test::ReadFile(stored).find("ftypmp42"), std::string::npos);
      EXPECT_NE(test::ExiftoolLocationLines(row.FullPath), "");
    }
    EXPECT_TRUE(test::ReadFile(rows[0].FullPath) == motion) << "a motion photo is never rewritten";
  }
}

// The user saves the photo again after the compressor read it: the edit stays, nothing is
// sent, and the next attempt sends the edit. The edit is made while the compressor, having
// read the photo, asks whether an earlier upload of the same bytes is still served.
TEST_F(FolderJobTest, APhotoEditedWhileItIsCompressedIsSentAsEditedAtTheNextAttempt) {
  const std::filesystem::path photo = sandbox_ / "photos" / "edited.jpg";
  std::filesystem::create_directories(photo.parent_path());
  const std::string original = MakeJpeg(64, 48);
  const std::string edit = MakeJpeg(40, 30);
  test::WriteFile(photo, original);
  test::LoopbackServer links([&](httplib::Server& server) {
    server.Get("/gone", [&](const httplib::Request&, httplib::Response& res) {
      test::WriteFile(photo, edit);  // the same file, written anew
      res.status = 404;
    });
  });
  DataTable earlier, row;
  earlier.TaskID = row.TaskID = 1;
  earlier.FullPath = (sandbox_ / "elsewhere.jpg").string();
  row.FullPath = photo.string();
  ASSERT_FALSE(DataInsertBatch(db(), {earlier, row}).error);
  Query("UPDATE vx_datas SET state = 2, url = '" + links.Url("/gone") + "', sha256 = '" +
        Sha256Hex(original.data(), original.size()) + "', uploaded_to = '" + host_->UploadUrl() + "' || char(10) || '" +
        test::kHostUid + "' WHERE full_path = '" + earlier.FullPath + "'");
  const std::string where = " FROM vx_datas WHERE full_path = '" + row.FullPath + "'";

  UploadVexilo(client());
  EXPECT_TRUE(test::ReadFile(photo) == edit);
  EXPECT_EQ(host_->UploadCount(), 0);
  EXPECT_EQ(Query("SELECT state || ',' || size || ',' || prepared || ',' || sha256" + where),
            "0," + std::to_string(edit.size()) + ",0,");
  EXPECT_NE(Log().find("图片打开失败:" + row.FullPath), std::string::npos) << Log();

  PassRetryWaits();
  UploadVexilo(client());
  ASSERT_EQ(Query("SELECT state" + where), "2") << Log();
  EXPECT_EQ(Query("SELECT image_width" + where), "40");
  EXPECT_EQ(host_->UploadCount(), 1);
}

TEST_F(FolderJobTest, ATaskIsToldFinishedOnceWhenItsLastRowSettles) {
  std::mutex mutex;
  std::vector<TaskFinished> told;
  client().events().OnTaskFinished([&](const TaskFinished& task) {
    std::lock_guard lock(mutex);
    told.push_back(task);
  });
  const auto folder = sandbox_ / "album";
  std::filesystem::create_directories(folder);
  std::vector<DataTable> rows(4);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].FullPath = (folder / ("p" + std::to_string(i) + ".jpg")).string();
    // The last one is no JPEG at all, and fails.
    test::WriteFile(rows[i].FullPath, i + 1 < rows.size() ? MakeJpeg(8, 8 + static_cast<int>(i)) : "broken");
  }
  auto task = InsertTaskWithImages(db(), {0, folder.string(), 4, 0, 0, 0}, rows);
  ASSERT_FALSE(task.error);

  UploadVexilo(client());
  UploadVexilo(client());  // nothing left to settle: nothing more to tell
  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].task_id, task.value.ID);
  EXPECT_EQ(told[0].folder, folder.string());
  EXPECT_EQ(told[0].uploaded, 3);
  EXPECT_EQ(told[0].failed, 1);
}

TEST_F(FolderJobTest, WrongTokenFailsEveryRow) {
  UseHostSettings("wrong-token");
  ScanFolder(3);
  UploadVexilo(client());
  EXPECT_EQ(CountState(1), 3);
}

TEST_F(FolderJobTest, StoppedHostLeavesRowsPendingUntilItIsBack) {
  ScanFolder(3);
  host_->Stop();
  UploadVexilo(client());
  EXPECT_EQ(CountState(0), 3);
  EXPECT_NE(Log().find("创建HTTP请求失败:"), std::string::npos);

  // Each row waits before its next attempt, so a run at once takes none of them.
  RestartHost();
  UploadVexilo(client());
  EXPECT_EQ(CountState(0), 3);
  EXPECT_EQ(host_->UploadCount(), 0);
  PassRetryWaits();
  UploadVexilo(client());
  EXPECT_EQ(CountState(2), 3);
}

TEST_F(FolderJobTest, RunTakesTheTwentyOldestPendingRows) {
  const auto ids = ScanFolder(25);
  UploadVexilo(client());
  EXPECT_EQ(host_->UploadCount(), 20);
  EXPECT_EQ(CountState(2), 20);
  EXPECT_EQ(Query("SELECT min(id) FROM vx_datas WHERE state = 0"), std::to_string(ids[20]));

  UploadVexilo(client());
  EXPECT_EQ(CountState(2), 25);
  UploadVexilo(client());
  EXPECT_EQ(host_->UploadCount(), 25);
}

TEST_F(FolderJobTest, OverlappingRunsUploadEachRowOnce) {
  // The host holds every upload, so the first run's rows stay pending, claimed by workers that
  // still run, while the second run reads them.
  test::HoldingHost held;
  ASSERT_FALSE(client().config().LoadString("[api]\napi = \"" + held.UploadUrl() + "\"\nuid = \"u\"\ntoken = \"t\"\n"));
  ScanFolder(6);
  std::thread first([this] { UploadVexilo(client()); });
  ASSERT_TRUE(test::WaitFor([&] { return held.Received().size() == 6; })) << held.Received().size();

  // Two more rows only the second run can take: their uploads show it has read its rows.
  ScanFolder(2, 6);
  std::thread second([this] { UploadVexilo(client()); });
  const bool second_started = test::WaitFor([&] {
    const auto received = held.Received();
    return std::count(received.begin(), received.end(), "p6.jpg") && std::count(received.begin(), received.end(), "p7.jpg");
  });
  held.Release();
  first.join();
  second.join();
  ASSERT_TRUE(second_started);

  auto received = held.Received();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "p5.jpg", "p6.jpg",
                                                "p7.jpg"}));
  EXPECT_EQ(CountState(2), 8);
  EXPECT_EQ(client().folder_job().workers.count(), 0);
}

// Runs one folder job run on a thread of its own; a run still going after the bound is a hang,
// which would also hold the test for ever, so it ends the test binary with a message.
void RunBounded(Client& client, std::chrono::seconds bound) {
  std::packaged_task<void()> task([&client] { UploadVexilo(client); });
  auto done = task.get_future();
  std::thread run(std::move(task));
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "the folder job run is still going after %llds\n", static_cast<long long>(bound.count()));
    std::abort();
  }
  run.join();
}

TEST_F(FolderJobTest, SpecialFilesBesideTheImagesNeverHoldTheJob) {
  namespace fs = std::filesystem;
  const fs::path first = sandbox_ / "first";
  fs::create_directories(first);
  test::WriteFile(first / "a.jpg", MakeJpeg(21, 9));
  test::WriteFile(first / "b.png", test::MakePng(22, 9));
  test::WriteFile(first / "c.jpg", MakeJpeg(23, 9));
  test::WriteFile(first / "d.png", test::MakePng(24, 9));
  test::WriteFile(first / "e.jpg", MakeJpeg(25, 9));
  // Special files under image names: a read from any of them blocks or never ends.
  ASSERT_EQ(::mkfifo((first / "x.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", first / "zero.jpg");
  fs::create_symlink("/dev/urandom", first / "urandom.png");
  fs::create_symlink(first / "x.jpg", first / "fifo-link.jpg");
  ASSERT_EQ(RunScan(db(), first.string()).outcome, ScanOutcome::kSuccess);
  EXPECT_EQ(CountState(0), 5);
  // Files that turn special between the scan and the upload.
  fs::remove(first / "d.png");
  ASSERT_EQ(::mkfifo((first / "d.png").c_str(), 0600), 0);
  fs::remove(first / "e.jpg");
  fs::create_symlink("/dev/zero", first / "e.jpg");

  RunBounded(client(), std::chrono::seconds(60));

  for (const char* name : {"a.jpg", "b.png", "c.jpg"}) {
    EXPECT_EQ(Query("SELECT state FROM vx_datas WHERE full_path = '" + (first / name).string() + "'"), "2") << name;
  }
  for (const char* name : {"d.png", "e.jpg"}) {
    EXPECT_EQ(Query("SELECT state FROM vx_datas WHERE full_path = '" + (first / name).string() + "'"), "1") << name;
  }
  EXPECT_EQ(host_->UploadCount(), 3);
  EXPECT_EQ(client().folder_job().workers.count(), 0);

  // A later task is taken as usual.
  const fs::path second = sandbox_ / "second";
  fs::create_directories(second);
  test::WriteFile(second / "f.jpg", MakeJpeg(26, 9));
  test::WriteFile(second / "g.png", test::MakePng(27, 9));
  ASSERT_EQ(::mkfifo((second / "y.png").c_str(), 0600), 0);
  const ScanResult later = RunScan(db(), second.string());
  ASSERT_EQ(later.outcome, ScanOutcome::kSuccess);

  RunBounded(client(), std::chrono::seconds(60));

  EXPECT_EQ(Query("SELECT group_concat(state) FROM vx_datas WHERE task_id = " + std::to_string(later.task.ID)), "2,2");
  EXPECT_EQ(CountState(2), 5);
  EXPECT_EQ(CountState(0), 0);
}

TEST_F(FolderJobTest, AResultTheDatabaseRefusesIsWrittenLaterAndNeverPaidForTwice) {
  // One photo: every refused write costs the busy timeout of ten seconds.
  ScanFolder(1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.path().c_str(), &other), SQLITE_OK);
  // Another program holds the write lock across two runs.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::internal::CaptureStdout();
  UploadVexilo(client());
  EXPECT_EQ(host_->UploadCount(), 1);
  UploadVexilo(client());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(host_->UploadCount(), 1);
  const std::string log = Log();
  const size_t first = log.find("保存上传结果失败:");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("保存上传结果失败:", first + 1), std::string::npos) << "logged once: " << log;
  EXPECT_EQ(CountState(0), 1);

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  UploadVexilo(client());
  EXPECT_EQ(CountState(2), 1);
  EXPECT_EQ(host_->UploadCount(), 1);
  EXPECT_FALSE(Served(Query("SELECT url FROM vx_datas")).empty());
}

TEST_F(FolderJobTest, AnUnreachableHostCostsOneCompressionPerPhoto) {
  namespace fs = std::filesystem;
  const fs::path folder = sandbox_ / "retried";
  fs::create_directories(folder);
  const fs::path photo = folder / "big.jpg";
  test::WriteFile(photo, MakeJpeg(64, 48));
  ASSERT_EQ(RunScan(db(), folder.string()).outcome, ScanOutcome::kSuccess);
  struct stat before {};
  ASSERT_EQ(::stat(photo.c_str(), &before), 0);

  host_->Stop();
  UploadVexilo(client());
  struct stat rewritten {};
  ASSERT_EQ(::stat(photo.c_str(), &rewritten), 0);
  EXPECT_NE(rewritten.st_ino, before.st_ino) << "the first attempt recompresses the photo in place";
  PassRetryWaits();
  UploadVexilo(client());
  struct stat again {};
  ASSERT_EQ(::stat(photo.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, rewritten.st_ino) << "a later attempt sends the photo as it now is";
  EXPECT_EQ(Query("SELECT attempts FROM vx_datas"), "2");

  RestartHost();
  PassRetryWaits();
  UploadVexilo(client());
  EXPECT_EQ(CountState(2), 1);
  EXPECT_EQ(Served(Query("SELECT url FROM vx_datas")), test::ReadFile(photo));
}

TEST_F(FolderJobTest, AFileThatIsNotTheOneScannedIsNeitherCompressedNorSent) {
  namespace fs = std::filesystem;
  const fs::path card = sandbox_ / "card";
  fs::create_directories(card);
  test::WriteFile(card / "DSC1.jpg", MakeJpeg(30, 20));
  ASSERT_EQ(RunScan(db(), card.string()).outcome, ScanOutcome::kSuccess);
  // Another card's folder, with the same names, takes the first one's place before the tick.
  fs::rename(card, sandbox_ / "first-card");
  fs::create_directories(card);
  const std::string other = MakeJpeg(30, 20);
  test::WriteFile(card / "DSC1.jpg", other);

  UploadVexilo(client());

  EXPECT_EQ(CountState(1), 1);
  EXPECT_EQ(host_->UploadCount(), 0);
  EXPECT_EQ(test::ReadFile(card / "DSC1.jpg"), other);
  EXPECT_NE(Log().find("图片打开失败:" + (card / "DSC1.jpg").string() + "失败原因:"), std::string::npos) << Log();
}

}  // namespace
}  // namespace vexilo
