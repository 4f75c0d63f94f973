// URL row storage against a real SQLite file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "model/urls.h"
#include "support/fixtures.h"
#include "support/test_database.h"

using namespace vexilo;

namespace {

using test::LocalTime;

// Stores and reads rows through the database handle passed to each call. The time zone is fixed so
// that local midnight, on which the day reset depends, is the same on every machine, and the clock
// override is dropped after each test.
class UrlStore : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override { database.clock().Set(std::nullopt); }
  test::TestDatabase database;
};

TEST_F(UrlStore, InsertSplitsAtLineFeedsOnly) {
  struct Case {
    std::string text;
    // A carriage return stays part of its line. In the second case the last line is a lone "\r",
    // which is not empty and so becomes a row, while the empty line between a and b is dropped.
    std::string stored;  // origin_url values joined with '|'
    bool fails;
  } cases[] = {
      {"a\n\nb\n", "a|b", false},
      {"http://x/1.png\r\nhttp://x/2.png\r\n\r\n", "http://x/1.png\r|http://x/2.png\r|\r", false},
      {"", "", true},
      {"\n\n", "", true},
  };
  for (const auto& c : cases) {
    database.Query("DELETE FROM vx_urls");
    Error error = InsertURLS(database.db(), c.text);
    EXPECT_EQ(static_cast<bool>(error), c.fails) << c.text;
    // The inner query fixes the order of the joined values, and coalesce turns the NULL that
    // group_concat gives for no rows into an empty text.
    EXPECT_EQ(database.Query("SELECT coalesce(group_concat(origin_url, '|'), '') FROM (SELECT origin_url FROM vx_urls ORDER BY id)"),
              c.stored);
  }
}

TEST_F(UrlStore, FiveHundredLinesInOneTransaction) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "http://example.test/" + std::to_string(i) + ".png\n";
  ASSERT_FALSE(InsertURLS(database.db(), text));
  EXPECT_EQ(database.Query("SELECT count(*) FROM vx_urls"), "500");
}

// New rows must show in the next read of the count.
TEST_F(UrlStore, PageCountFollowsInserts) {
  ASSERT_FALSE(InsertURLS(database.db(), "a\nb\n"));
  EXPECT_EQ(FetchUrls(database.db(), 1).value.count, 2);
  // Reading again without an insert must give the same count, and the insert that follows must
  // still be noticed after repeated reads.
  EXPECT_EQ(FetchUrls(database.db(), 1).value.count, 2);
  ASSERT_FALSE(InsertURLS(database.db(), "c\n"));
  auto page = FetchUrls(database.db(), 1);
  EXPECT_EQ(page.value.count, 3);
  ASSERT_EQ(page.value.rows.size(), 3u);
  EXPECT_EQ(page.value.rows.front().OriginURL, "c");
}

TEST_F(UrlStore, PagesNewestFirstThirteenAPage) {
  EXPECT_EQ(FetchUrls(database.db(), 0).error.message(), "page number should start from 1");
  EXPECT_EQ(FetchUrls(database.db(), -1).error.message(), "page number should start from 1");
  std::string text;
  for (int i = 1; i <= 14; ++i) text += "u" + std::to_string(i) + "\n";
  ASSERT_FALSE(InsertURLS(database.db(), text));
  // Of 14 rows, page 1 holds u14 down to u2 and page 2 only u1. Page 3 is empty but no error, and
  // still reports the full count.
  auto first = FetchUrls(database.db(), 1);
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.value.count, 14);
  ASSERT_EQ(first.value.rows.size(), 13u);
  EXPECT_EQ(first.value.rows.front().OriginURL, "u14");
  auto second = FetchUrls(database.db(), 2);
  ASSERT_EQ(second.value.rows.size(), 1u);
  EXPECT_EQ(second.value.rows.front().OriginURL, "u1");
  auto beyond = FetchUrls(database.db(), 3);
  EXPECT_FALSE(beyond.error);
  EXPECT_TRUE(beyond.value.rows.empty());
  EXPECT_EQ(beyond.value.count, 14);

  // The link fields sit in a nested Link in C++, yet must appear at the top level of the JSON next
  // to ID and State.
  nlohmann::json json = first.value.rows.front();
  for (const char* key : {"ID", "RelativePath", "OriginURL", "URL", "ThumbnailURL", "ImageWidth", "ImageHeight",
                          "ClientName", "ImgID", "Delete", "State", "CreatedAt", "UpdatedAt"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
}

TEST_F(UrlStore, PendingUpdateAndLookup) {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "u" + std::to_string(i) + "\n";
  ASSERT_FALSE(InsertURLS(database.db(), text));
  auto pending = FindURLTableByState(database.db());
  // At most ten pending rows come back per call, lowest id first, although 25 are waiting.
  ASSERT_EQ(pending.value.size(), 10u);
  EXPECT_EQ(pending.value.front().ID, 1);

  VXUrl done;
  done.Link.URL = "http://host/x.png";
  done.Link.ImgID = "abc";
  done.State = 2;
  ASSERT_FALSE(UpdateURLById(database.db(), 1, done));
  // Only State is set here. The update must leave the stored link alone where the new one is
  // empty, so the URL written by the first update survives.
  VXUrl failed;
  failed.State = 1;
  ASSERT_FALSE(UpdateURLById(database.db(), 1, failed));
  auto row = FindURLTableById(database.db(), 1);
  ASSERT_FALSE(row.error);
  EXPECT_EQ(row.value.State, 1);
  EXPECT_EQ(row.value.Link.URL, "http://host/x.png");
  EXPECT_EQ(row.value.OriginURL, "u1");
  EXPECT_TRUE(FindURLTableById(database.db(), 999).error);
  // Updating an id that doesn't exist is no error, unlike looking it up.
  EXPECT_FALSE(UpdateURLById(database.db(), 999, failed));
}

TEST_F(UrlStore, DayResetTakesTodaysFailuresFromOneSecondAfterMidnight) {
  struct Row {
    int64_t created;
    int64_t state;
    int64_t want;
  } rows[] = {
      {LocalTime(2023, 7, 5, 0, 0, 1), 1, 0},     {LocalTime(2023, 7, 5, 0, 0, 0), 1, 1},
      {LocalTime(2023, 7, 4, 23, 59, 59), 1, 1},  {LocalTime(2023, 7, 5, 23, 59, 59), 1, 0},
      {LocalTime(2023, 7, 5, 12, 0, 0), 2, 2},
  };
  for (const auto& row : rows) {
    // The insert takes its creation time from this clock, so each row gets the time listed for it.
    database.clock().Set(row.created);
    ASSERT_FALSE(InsertURLS(database.db(), "x"));
    database.Query("UPDATE vx_urls SET state = " + std::to_string(row.state) + " WHERE id = (SELECT max(id) FROM vx_urls)");
  }
  // At 15:00 the row created at 23:59:59 still lies ahead, yet it must be reset too: the range
  // runs to the end of the day, not to the current time.
  database.clock().Set(LocalTime(2023, 7, 5, 15, 0, 0));
  ASSERT_FALSE(ResetStateByDate(database.db()));
  std::string want;
  // Builds "0,1,1,0,2", in order of insertion.
  for (const auto& row : rows) want += (want.empty() ? "" : ",") + std::to_string(row.want);
  EXPECT_EQ(database.Query("SELECT group_concat(state) FROM (SELECT state FROM vx_urls ORDER BY id)"), want);
}

}  // namespace
