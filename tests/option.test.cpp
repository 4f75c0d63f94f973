// Options by key against a real SQLite file.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "model/option.h"
#include "support/test_database.h"

using namespace vexilo;

namespace {

// One key is written at 1000 and again at 2000, and the row must then read "1000,2000,": an update
// moves updated_at but keeps created_at and the empty note.
TEST(OptionStore, InsertThenUpdateKeepsCreatedAt) {
  test::TestDatabase database;
  database.clock().Set(1000);
  EXPECT_EQ(OptionGet(database.db(), "api_info"), "");
  auto first = OptionSet(database.db(), "api_info", "{\"api\":\"x\"}");
  EXPECT_EQ(first.value, 1);
  database.clock().Set(2000);
  testing::internal::CaptureStdout();
  auto second = OptionSet(database.db(), "api_info", "v2");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "更新操作！\n");
  EXPECT_EQ(second.value, 1);
  EXPECT_EQ(OptionSet(database.db(), "api_info", "v2").value, 1);  // same value still counts the matched row
  EXPECT_EQ(OptionGet(database.db(), "api_info"), "v2");
  EXPECT_EQ(database.Query("SELECT created_at || ',' || updated_at || ',' || note FROM vx_options"), "1000,2000,");
  // An empty value is still stored and counted as 1, though reading it gives the same "" as a key
  // that was never set.
  EXPECT_EQ(OptionSet(database.db(), "empty", "").value, 1);
  EXPECT_EQ(OptionGet(database.db(), "empty"), "");
  database.clock().Set(std::nullopt);
}

TEST(OptionStore, FailedWriteCountsZero) {
  test::TestDatabase database;
  // With the table gone the write reports an error and 0 rows, while the read gives the "" of a
  // missing key.
  database.Query("DROP TABLE vx_options");
  auto result = OptionSet(database.db(), "k", "v");
  EXPECT_EQ(result.value, 0);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(OptionGet(database.db(), "k"), "");
}

}  // namespace
