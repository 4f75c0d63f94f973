#include "pipeline/upload_schedule.h"

#include <gtest/gtest.h>

#include "base/error_log.h"
#include "support/test_database.h"

namespace vexilo {
namespace {

TEST(UploadSchedule, StartUploadAnnouncesItselfOnce) {
  // A run that falls due before the stop finds a database and nothing to upload.
  test::TestDatabase db;
  SetLogPath((db.sandbox() / "vexilo.log").string());
  testing::internal::CaptureStdout();
  StartUpload();
  StartUpload();
  StopUploadForTest();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "定时任务启动成功\n");
}

}  // namespace
}  // namespace vexilo
