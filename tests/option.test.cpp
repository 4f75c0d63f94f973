// Options by key against a real SQLite file.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "model/option.h"
#include "support/test_database.h"

using namespace vexilo;

namespace {

TEST(OptionStore, InsertThenUpdateKeepsCreatedAt) {
  test::TestDatabase database;
  clock::SetForTest(1000);
  EXPECT_EQ(OptionGet("api_info"), "");
  auto first = OptionSet("api_info", "{\"api\":\"x\"}");
  EXPECT_EQ(first.value, 1);
  clock::SetForTest(2000);
  testing::internal::CaptureStdout();
  auto second = OptionSet("api_info", "v2");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "更新操作！\n");
  EXPECT_EQ(second.value, 1);
  EXPECT_EQ(OptionSet("api_info", "v2").value, 1);  // same value still counts the matched row
  EXPECT_EQ(OptionGet("api_info"), "v2");
  EXPECT_EQ(database.Query("SELECT created_at || ',' || updated_at || ',' || note FROM vx_options"), "1000,2000,");
  EXPECT_EQ(OptionSet("empty", "").value, 1);
  EXPECT_EQ(OptionGet("empty"), "");
  clock::SetForTest(std::nullopt);
}

TEST(OptionStore, FailedWriteCountsZero) {
  test::TestDatabase database;
  database.Query("DROP TABLE vx_options");
  auto result = OptionSet("k", "v");
  EXPECT_EQ(result.value, 0);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(OptionGet("k"), "");
}

}  // namespace
