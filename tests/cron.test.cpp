/*
 * Checks the scheduled upload at two levels: ClaimedRows, which keeps overlapping runs from taking
 * the same row, and UploadVexilo, which reads pending rows, uploads them through workers and
 * records the result. In the database, state 0 is pending, 1 failed and 2 uploaded. The tests read
 * the states right after UploadVexilo returns, so they rely on its workers being done by then.
 * Settings and worker pace are shared by the whole process, so SetUp sets both and TearDown sets
 * them again.
 */
#include "pipeline/folder_job.h"
#include "pipeline/upload_schedule.h"
#include "pipeline/worker_pool.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <turbojpeg.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error_log.h"
#include "devhost.h"
#include "model/config.h"
#include "model/data.h"
#include "support/fixtures.h"
#include "support/sandbox.h"
#include "support/test_database.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUid = "uid-1";
constexpr const char* kToken = "token-secret-42";

using test::MakeJpeg;

// A snapshot stands for the moment a run read its pending rows. It refuses a row that was held at
// that moment or has been held since, even if the row is free by now.
TEST(ClaimedRows, RowHeldOrLetGoSinceTheSnapshotIsNotClaimedAgain) {
  ClaimedRows rows;
  {
    ClaimedRows::Snapshot earlier(rows);
    EXPECT_TRUE(earlier.TryClaim(1));
    EXPECT_TRUE(earlier.TryClaim(2));
    EXPECT_FALSE(earlier.TryClaim(1));

    ClaimedRows::Snapshot later(rows);
    EXPECT_FALSE(later.TryClaim(1));
    rows.Release(1);
    // Row 1's worker may have written it after both runs read it as pending.
    EXPECT_FALSE(later.TryClaim(1));
    // Held looks only at the present, so it is false here although the later snapshot still
    // refuses the row. It cannot replace TryClaim.
    EXPECT_FALSE(rows.Held(1));
  }
  // Taken after row 1 was released, so row 1 can be claimed again. Row 2 was never released, and
  // the end of the snapshot that claimed it did not free it.
  ClaimedRows::Snapshot fresh(rows);
  EXPECT_TRUE(fresh.TryClaim(1));
  EXPECT_FALSE(fresh.TryClaim(2));
}

class UploadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogPath((sandbox_ / "vexilo.log").string());
    SetWorkerPaceForTest(5ms);
    host_ = std::make_unique<devhost::DevHost>(devhost::Options{sandbox_ / "host", kUid, kToken});
    port_ = host_->Start("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    UseSettings(kToken);
  }

  void TearDown() override {
    host_->Stop();
    SetWorkerPaceForTest(1s);
    Config().LoadString("");
  }

  // Loads the API table that UploadVexilo works from. A test can call it again after SetUp to swap
  // the token; the host keeps expecting kToken.
  void UseSettings(const std::string& token) {
    ASSERT_FALSE(Config().LoadString("[api]\napi = \"" + host_->UploadUrl() + "\"\nuid = \"" + kUid +
                                     "\"\ntoken = \"" + token + "\"\n"));
  }

  // Real JPEG files of distinct widths, one pending row each, in order.
  std::vector<int64_t> ScanFolder(int count) {
    std::filesystem::create_directories(sandbox_ / "photos");
    std::vector<DataTable> rows;
    for (int i = 0; i < count; ++i) {
      DataTable row;
      row.TaskID = 1;
      row.FullPath = (sandbox_ / "photos" / ("p" + std::to_string(i) + ".jpg")).string();
      // The width is 8 + i, so p0.jpg is 8 pixels wide and p4.jpg 12, which ties an uploaded image
      // to its row.
      test::WriteFile(row.FullPath, MakeJpeg(8 + i, 8));
      rows.push_back(row);
    }
    EXPECT_FALSE(DataInsertBatch(rows).error);
    std::vector<int64_t> ids;
    // Ids are read back in insertion order, one query each, so ids[i] belongs to p<i>.jpg.
    for (int i = 1; i <= count; ++i) ids.push_back(std::stoll(Query("SELECT id FROM vx_datas ORDER BY id LIMIT 1 OFFSET " + std::to_string(i - 1))));
    return ids;
  }

  std::string Query(const std::string& sql) const { return db_.Query(sql); }
  std::string Column(int64_t id, const std::string& column) const {
    return Query("SELECT \"" + column + "\" FROM vx_datas WHERE id = " + std::to_string(id));
  }
  int CountState(int state) const {
    return std::stoi(Query("SELECT count(*) FROM vx_datas WHERE state = " + std::to_string(state)));
  }

  std::string Served(const std::string& link) const { return test::ServedBy(host_->BaseUrl(), link); }

  test::TestDatabase db_;
  test::Sandbox sandbox_;
  std::unique_ptr<devhost::DevHost> host_;
  int port_ = 0;
};

TEST_F(UploadJobTest, ScannedFolderEndsUploadedWithEachRowsOwnImageServed) {
  const auto ids = ScanFolder(5);
  UploadVexilo();

  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Column(ids[i], "state"), "2");
    // Widths differ per file, so a worker that uploaded another row's file shows here.
    EXPECT_EQ(Column(ids[i], "image_width"), std::to_string(8 + i));
    // The file is read after the run, so the comparison holds even if the upload rewrote the photo
    // first.
    EXPECT_EQ(Served(Column(ids[i], "url")), test::ReadFile(Column(ids[i], "full_path")));
    EXPECT_NE(Served(Column(ids[i], "thumbnail_url")), "not served");
  }
  EXPECT_EQ(host_->UploadCount(), 5);
}

// The host answers but refuses the token, so the rows end as failed. An unreachable host, in the
// next test, leaves them pending instead.
TEST_F(UploadJobTest, WrongTokenFailsEveryRow) {
  UseSettings("wrong-token");
  ScanFolder(3);
  UploadVexilo();
  EXPECT_EQ(CountState(1), 3);
}

TEST_F(UploadJobTest, StoppedHostLeavesRowsPendingUntilItIsBack) {
  ScanFolder(3);
  host_->Stop();
  UploadVexilo();
  EXPECT_EQ(CountState(0), 3);
  EXPECT_NE(test::ReadFile(sandbox_ / "vexilo.log").find("创建HTTP请求失败:"), std::string::npos);

  // The host must return on the same port, because the loaded settings still contain the old
  // upload address.
  ASSERT_EQ(host_->Start("127.0.0.1", port_), port_);
  UploadVexilo();
  EXPECT_EQ(CountState(2), 3);
}

TEST_F(UploadJobTest, RunTakesTheTwentyOldestPendingRows) {
  const auto ids = ScanFolder(25);
  UploadVexilo();
  EXPECT_EQ(host_->UploadCount(), 20);
  EXPECT_EQ(CountState(2), 20);
  // ids[20] is the 21st row: the first run took indexes 0 to 19, so the oldest rows go first.
  EXPECT_EQ(Query("SELECT min(id) FROM vx_datas WHERE state = 0"), std::to_string(ids[20]));

  UploadVexilo();
  EXPECT_EQ(CountState(2), 25);
  // The third run finds nothing pending, so the host's count stays at 25 and no row is sent twice.
  UploadVexilo();
  EXPECT_EQ(host_->UploadCount(), 25);
}

TEST_F(UploadJobTest, OverlappingRunsUploadEachRowOnce) {
  // Uploads outlast the pace, so the second run reads rows whose workers still run.
  host_->SetMode(devhost::Mode::kStall, 400ms);
  SetWorkerPaceForTest(30ms);
  ScanFolder(6);

  std::thread first([] { UploadVexilo(); });
  // After 100 ms no upload that stalls for 400 ms can have finished, so the second run still reads
  // the started rows as pending. Without the claims it would send them again and the count would
  // exceed 6.
  std::this_thread::sleep_for(100ms);
  std::thread second([] { UploadVexilo(); });
  first.join();
  second.join();

  EXPECT_EQ(host_->UploadCount(), 6);
  EXPECT_EQ(CountState(2), 6);
  EXPECT_EQ(FolderJob().workers.count(), 0);
}

TEST_F(UploadJobTest, StartUploadAnnouncesItselfOnce) {
  testing::internal::CaptureStdout();
  StartUpload();
  StartUpload();
  // The schedule is stopped before the captured output is read. The second StartUpload must have
  // printed nothing.
  StopUploadForTest();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "定时任务启动成功\n");
}

}  // namespace
}  // namespace vexilo
