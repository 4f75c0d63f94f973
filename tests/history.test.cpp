// The history: its search, paging and index over a real database, through the list handler
// and the model, with the index whole and while an older database's index is being built.
#include "model/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/history_handlers.h"
#include "model/database.h"
#include "model/history_schema.h"
#include "model/image_rows.h"
#include "model/schema_upgrade.h"
#include "support/gate.h"
#include "support/handler_env.h"
#include "support/sandbox.h"

using namespace vexilo;

namespace {

// Local time (the suite runs in Europe/Berlin) as Unix seconds.
int64_t Local(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  std::tm at{};
  at.tm_year = year - 1900;
  at.tm_mon = month - 1;
  at.tm_mday = day;
  at.tm_hour = hour;
  at.tm_min = minute;
  at.tm_sec = second;
  at.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&at));
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }

  int64_t AddTask(const std::string& path) {
    Sql("INSERT INTO vx_tasks (path, created_at, updated_at) VALUES (" + Quoted(path) + ", 1, 1)");
    return std::stoll(Sql("SELECT max(id) FROM vx_tasks"));
  }
  // An image row of the task, uploaded at the time (state 2 unless given).
  int64_t AddImage(int64_t task, const std::string& folder, const std::string& name, int64_t at, int state = 2) {
    const std::string id = std::to_string(std::stoll(Sql("SELECT coalesce(max(id), 0) + 1 FROM vx_datas")));
    Sql("INSERT INTO vx_datas (id, task_id, full_path, url, thumbnail_url, \"delete\", state, size, image_width, "
        "image_height, created_at, updated_at) VALUES (" + id + ", " + std::to_string(task) + ", " +
        Quoted(folder + "/" + name) + ", 'http://host.test/i/d" + id + ".png', 'http://host.test/t/d" + id +
        ".png', 'http://host.test/delete/d" + id + "', " + std::to_string(state) + ", 1000, 40, 30, " +
        std::to_string(at) + ", " + std::to_string(at) + ")");
    return std::stoll(id);
  }
  int64_t AddUrl(const std::string& origin, int64_t at, int state = 2) {
    const std::string id = std::to_string(std::stoll(Sql("SELECT coalesce(max(id), 0) + 1 FROM vx_urls")));
    Sql("INSERT INTO vx_urls (id, origin_url, url, state, created_at, updated_at) VALUES (" + id + ", " +
        Quoted(origin) + ", 'http://host.test/i/u" + id + ".jpg', " + std::to_string(state) + ", " +
        std::to_string(at) + ", " + std::to_string(at) + ")");
    return std::stoll(id);
  }

  // The small history every search case reads: Latin and Chinese names, every character the
  // query syntax knows, three sources, rows that are not uploaded.
  void AddFixture() {
    const int64_t trip = AddTask("/home/u/Pictures/Trip");
    const int64_t quick = AddTask("/home/u/.local/share/vexilo-client/data/quick/2026-12-01");
    int64_t at = Local(2026, 12, 1, 9);
    for (const char* name : {"IMG_0001.JPG", "屏幕截图 2026-12-01 093012.png", "PXL_20261201_093012345.jpg",
                             "50% off_v2.png", "say \"cheese\".png", "star*and-dash AND NEAR(x).png",
                             }) {
      AddImage(trip, "/home/u/Pictures/Trip", name, at++);
    }
    const int64_t odd = AddTask("/home/u/back\\slash");
    AddImage(odd, "/home/u/back\\slash", "bs.png", at++);
    AddImage(quick, "/home/u/.local/share/vexilo-client/data/quick/2026-12-01", "截.png", at++);
    AddUrl("https://example.org/cats/猫咪.jpg?size=large", at++);
    AddImage(trip, "/home/u/Pictures/Trip", "IMG_0002_failed.JPG", at++, 1);
    AddImage(trip, "/home/u/Pictures/Trip", "IMG_0003_pending.JPG", at++, 0);
    AddUrl("https://example.org/cats/pending.jpg", at++, 0);
  }

  nlohmann::json List(const test::Fields& query) {
    return test::EnvelopeOf(HistoryList(env.client(), test::GetRequest("/api/history", query)));
  }
  // The names the list gives for the query, all pages (newest first).
  std::vector<std::string> Names(test::Fields query) {
    std::vector<std::string> names;
    std::string cursor;
    for (int page = 0; page < 100; ++page) {
      test::Fields asked = query;
      asked.emplace_back("limit", "3");
      if (!cursor.empty()) asked.emplace_back("cursor", cursor);
      nlohmann::json answer = List(asked);
      EXPECT_EQ(answer["code"], 200) << answer.dump();
      for (const auto& item : answer["data"]["items"]) names.push_back(item["name"]);
      cursor = answer["data"]["cursor"];
      if (cursor.empty()) break;
    }
    return names;
  }
  std::set<std::string> NameSet(const test::Fields& query) {
    auto names = Names(query);
    return {names.begin(), names.end()};
  }

  // The index holds exactly the uploaded rows, and its trigram index agrees with its text.
  void ExpectIndexInStep() {
    const char* both_views = R"(SELECT * FROM (SELECT "key", "body", "source" FROM "vx_history_image_rows"
                                UNION ALL SELECT "key", "body", "source" FROM "vx_history_url_rows"))";
    EXPECT_EQ(Sql(std::string("SELECT count(*) FROM (SELECT key, body, source FROM vx_history EXCEPT ") + both_views +
                  ")"),
              "0");
    EXPECT_EQ(Sql(std::string("SELECT count(*) FROM (") + both_views +
                  " EXCEPT SELECT key, body, source FROM vx_history)"),
              "0");
    // FTS5 checks its trigram index against the text of vx_history, and throws where they differ.
    EXPECT_NO_THROW(env.db().Acquire()->Exec("INSERT INTO vx_history_fts(vx_history_fts) VALUES('integrity-check')"));
  }

  std::string Sql(const std::string& sql) const { return env.Sql(sql); }
  test::HandlerEnv env;
};

const std::set<std::string> kTripNames = {"IMG_0001.JPG",   "屏幕截图 2026-12-01 093012.png",
                                          "PXL_20261201_093012345.jpg", "50% off_v2.png",
                                          "say \"cheese\".png", "star*and-dash AND NEAR(x).png"};

struct SearchCase {
  const char* text;
  std::set<std::string> names;
};

const std::vector<SearchCase>& SearchCases() {
  static const std::vector<SearchCase> cases = {
      {"img_0001", {"IMG_0001.JPG"}},                  // Latin letters without case
      {"IMG", {"IMG_0001.JPG"}},                       // failed and pending rows are no history
      {"截图", {"屏幕截图 2026-12-01 093012.png"}},    // two Chinese characters
      {"截", {"屏幕截图 2026-12-01 093012.png", "截.png"}},  // one
      {"屏幕截图 2026", {"屏幕截图 2026-12-01 093012.png"}},
      {"猫", {"猫咪.jpg"}},                             // in a source address
      {"cats/猫咪", {"猫咪.jpg"}},
      {"pictures/trip", kTripNames},                    // in the folder
      {"host.test/i/u1.jpg", {"猫咪.jpg"}},              // in the link
      {"50%", {"50% off_v2.png"}},
      {"%", {"50% off_v2.png"}},
      {"_v2", {"50% off_v2.png"}},
      {"f_", {"50% off_v2.png"}},
      {"\"", {"say \"cheese\".png"}},                   // an unmatched quote
      {"\"cheese\"", {"say \"cheese\".png"}},
      {"*", {"star*and-dash AND NEAR(x).png"}},
      {"r*a", {"star*and-dash AND NEAR(x).png"}},
      {"-dash", {"star*and-dash AND NEAR(x).png"}},
      {"AND NEAR(", {"star*and-dash AND NEAR(x).png"}},
      {"NEAR(x)", {"star*and-dash AND NEAR(x).png"}},
      {"\\", {"bs.png"}},                               // in the folder
      {"k\\s", {"bs.png"}},
      {"NOT", {}},                                      // no syntax: no row holds "not"
      {"nothing like it", {}},
      {"鹭", {"bird"}},                                 // the last character of a link
      {"/鹭", {"bird"}},
      {"鹤", {}},                                       // one character that no row holds
      {"g", {"IMG_0001.JPG", "屏幕截图 2026-12-01 093012.png", "PXL_20261201_093012345.jpg", "50% off_v2.png",
             "say \"cheese\".png", "star*and-dash AND NEAR(x).png", "bs.png", "截.png", "猫咪.jpg", "bird"}},
  };
  return cases;
}

TEST_F(History, SearchFindsTheTextAsTypedWithTheIndexAndWhileItIsBuilt) {
  AddFixture();
  // A link whose last character is found nowhere else.
  Sql("INSERT INTO vx_urls (origin_url, url, state, created_at, updated_at) VALUES "
      "('https://example.org/bird', 'http://host.test/i/鹭', 2, 1, 1)");
  ExpectIndexInStep();
  for (bool building : {false, true}) {
    // While the index of an older database is being built, searches read the rows.
    if (building) Sql(std::string("INSERT INTO vx_options (key, value) VALUES ('") + db::kHistoryBuildOption + "', '0 0')");
    for (const SearchCase& c : SearchCases()) {
      SCOPED_TRACE(std::string(c.text) + (building ? " (building)" : ""));
      EXPECT_EQ(NameSet({{"q", c.text}}), c.names);
    }
    EXPECT_EQ(NameSet({}).size(), 10u);
  }
}

TEST_F(History, ListIsNewestFirstWithItemsAsTheViewShowsThem) {
  AddFixture();
  auto answer = List({{"limit", "200"}, {"format", "markdown"}});
  ASSERT_EQ(answer["code"], 200);
  const auto& items = answer["data"]["items"];
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(answer["data"]["total"], 9);
  EXPECT_EQ(answer["data"]["cursor"], "");
  for (size_t i = 1; i < items.size(); ++i) EXPECT_GT(items[i - 1]["uploaded_at"], items[i]["uploaded_at"]);
  const auto& url = items[0];
  EXPECT_EQ(url["kind"], "url");
  EXPECT_EQ(url["source"], "url");
  EXPECT_EQ(url["name"], "猫咪.jpg");
  EXPECT_EQ(url["origin"], "https://example.org/cats/猫咪.jpg?size=large");
  EXPECT_EQ(url["task_id"], 0);
  EXPECT_EQ(url["link"], "![猫咪](http://host.test/i/u1.jpg)");
  const auto& quick = items[1];
  EXPECT_EQ(quick["source"], "quick");
  EXPECT_EQ(quick["name"], "截.png");
  const auto& image = items[8];
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["source"], "folder");
  EXPECT_EQ(image["origin"], "/home/u/Pictures/Trip");
  EXPECT_EQ(image["name"], "IMG_0001.JPG");
  EXPECT_EQ(image["link"], "![IMG_0001](http://host.test/i/d1.png)");
  EXPECT_EQ(image["thumbnail_url"], "http://host.test/t/d1.png");
  EXPECT_EQ(image["width"], 40);
  EXPECT_EQ(image["height"], 30);
  EXPECT_EQ(image["size"], 1000);
  EXPECT_EQ(image["uploaded_at"], Local(2026, 12, 1, 9));
}

TEST_F(History, DatesIncludeBothDaysAndSourcesFilter) {
  const int64_t task = AddTask("/pics");
  AddImage(task, "/pics", "before.png", Local(2026, 11, 30, 23, 59, 59));
  AddImage(task, "/pics", "first.png", Local(2026, 12, 1, 0, 0, 0));
  AddImage(task, "/pics", "last.png", Local(2026, 12, 2, 23, 59, 59));
  AddImage(task, "/pics", "after.png", Local(2026, 12, 3, 0, 0, 0));
  AddUrl("https://example.org/web.png", Local(2026, 12, 2, 12));
  const int64_t quick = AddTask("/w/data/quick/2026-12-02");
  AddImage(quick, "/w/data/quick/2026-12-02", "quick.png", Local(2026, 12, 2, 13));

  EXPECT_EQ(NameSet({{"from", "2026-12-01"}, {"to", "2026-12-02"}}),
            (std::set<std::string>{"first.png", "last.png", "web.png", "quick.png"}));
  EXPECT_EQ(NameSet({{"from", "2026-12-03"}}), (std::set<std::string>{"after.png"}));
  EXPECT_EQ(NameSet({{"to", "2026-11-30"}}), (std::set<std::string>{"before.png"}));
  EXPECT_EQ(NameSet({{"from", "2026-12-01"}, {"to", "2026-12-01"}, {"q", ".png"}}),
            (std::set<std::string>{"first.png"}));
  EXPECT_EQ(NameSet({{"source", "url"}}), (std::set<std::string>{"web.png"}));
  EXPECT_EQ(NameSet({{"source", "quick"}}), (std::set<std::string>{"quick.png"}));
  EXPECT_EQ(NameSet({{"source", "folder"}, {"q", "af"}}), (std::set<std::string>{"after.png"}));
  EXPECT_EQ(NameSet({{"source", "folder"}, {"q", "png"}}).size(), 4u);
}

TEST_F(History, BadInputIsRefusedWithAMessage) {
  AddFixture();
  std::string long_text;
  for (int i = 0; i < 201; ++i) long_text += "截";
  const test::Fields bad[] = {
      {{"limit", "0"}},         {{"limit", "1000"}},          {{"limit", "ten"}},
      {{"limit", "-1"}},        {{"from", "2026-12-02"}, {"to", "2026-12-01"}},
      {{"from", "2026-02-30"}}, {{"to", "2026-13-01"}},       {{"from", "1.12.2026"}},
      {{"cursor", "abc"}},      {{"cursor", "0"}},            {{"cursor", "-5"}},
      {{"cursor", "99999999999999999999"}},                   {{"q", long_text}},
      {{"source", "disk"}},     {{"format", "csv"}},          {{"format", "pdf"}},
  };
  for (const auto& query : bad) {
    SCOPED_TRACE(query.front().first + "=" + query.front().second);
    auto answer = List(query);
    EXPECT_EQ(answer["code"], 500);
    EXPECT_FALSE(answer["msg"].get<std::string>().empty());
  }
  EXPECT_EQ(List({{"q", long_text.substr(3)}, {"limit", "200"}})["code"], 200);  // 200 characters
  EXPECT_EQ(List({{"limit", "1"}})["data"]["items"].size(), 1u);
}

TEST_F(History, TotalsAreCappedAndPagingByCursorNeverRepeatsOrSkips) {
  const int64_t task = AddTask("/pics");
  const int64_t start = Local(2026, 12, 1, 8);
  std::vector<DataTable> rows;
  for (int i = 0; i < 10005; ++i) {
    DataTable row;
    row.TaskID = task;
    row.FullPath = "/pics/p" + std::to_string(i) + ".png";
    row.Link.URL = "http://host.test/i/" + std::to_string(i) + ".png";
    row.State = 2;
    row.UpdatedAt = start + i / 3;  // rows share seconds: the key's id orders them
    rows.push_back(row);
  }
  ASSERT_FALSE(DataInsertBatch(env.db(), rows).error);
  auto first = List({});
  EXPECT_EQ(first["data"]["total"], kHistoryCountCap);
  EXPECT_EQ(first["data"]["total_capped"], true);

  // Rows uploaded while the user pages come above the first page and never into later ones.
  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  int64_t added_at = start + 100000;
  do {
    test::Fields query = {{"limit", "200"}, {"q", "pics/p"}};
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    auto answer = List(query);
    ASSERT_EQ(answer["code"], 200);
    for (const auto& item : answer["data"]["items"]) {
      EXPECT_TRUE(seen.insert(item["name"]).second) << item["name"];
    }
    cursor = answer["data"]["cursor"];
    DataTable added;
    added.TaskID = task;
    added.FullPath = "/pics/new" + std::to_string(pages) + ".png";
    added.State = 2;
    added.UpdatedAt = added_at++;
    ASSERT_FALSE(DataInsert(env.db(), added).error);
    ++pages;
  } while (!cursor.empty() && pages < 100);
  EXPECT_EQ(seen.size(), 10005u);
  EXPECT_EQ(pages, 51);
}

TEST_F(History, EveryWriteOfTheRowsKeepsTheIndexInStep) {
  AddFixture();
  const int64_t other = AddTask("/other");
  const int64_t gone = AddImage(other, "/other", "gone.png", Local(2026, 12, 5));
  AddImage(other, "/other", "gone-too.png", Local(2026, 12, 5));
  ExpectIndexInStep();

  // A retried row is uploaded again later: once in the history, at its new time.
  DataTable retried;
  retried.State = 2;
  retried.Link.URL = "http://host.test/i/retried.png";
  ASSERT_FALSE(UpdateDataById(env.db(), gone, retried));
  EXPECT_EQ(Names({{"q", "retried"}}), std::vector<std::string>{"gone.png"});
  // Failed again: it leaves the history.
  Sql("UPDATE vx_datas SET state = 1 WHERE id = " + std::to_string(gone));
  EXPECT_TRUE(Names({{"q", "gone.png"}}).empty());
  ExpectIndexInStep();

  ASSERT_FALSE(DeleteTask(env.db(), other));
  EXPECT_TRUE(Names({{"q", "gone"}}).empty());
  ExpectIndexInStep();

  // Pruning deletes tasks made a month ago or earlier.
  Sql("UPDATE vx_tasks SET created_at = 1");
  DeleteOldTasks(env.db());
  EXPECT_TRUE(Names({}).size() == 1u);  // the URL row stays
  ExpectIndexInStep();

  auto forgotten = ForgetHistory(env.db(), {{RowKind::kUrl, 1}, {RowKind::kUrl, 2}});  // 2 is pending: not history
  ASSERT_FALSE(forgotten.error);
  ASSERT_EQ(forgotten.value.size(), 1u);
  EXPECT_EQ(forgotten.value[0].id, 2);
  EXPECT_TRUE(Names({}).empty());
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_urls WHERE id = 2"), "1");
  ExpectIndexInStep();
}

TEST_F(History, AnOlderDatabaseGainsItsIndexAfterTheStart) {
  // An older client's database: no history objects, rows uploaded long ago.
  Sql("DROP TABLE vx_history_fts");
  for (const char* name : {"vx_history_insert", "vx_history_delete", "vx_datas_history_insert",
                           "vx_datas_history_update", "vx_datas_history_delete", "vx_urls_history_insert",
                           "vx_urls_history_update", "vx_urls_history_delete"}) {
    Sql(std::string("DROP TRIGGER ") + name);
  }
  Sql("DROP TABLE vx_history");
  Sql("DROP VIEW vx_history_image_rows");
  Sql("DROP VIEW vx_history_url_rows");
  AddFixture();
  const int64_t task = AddTask("/bulk");
  for (int i = 0; i < 40; ++i) AddImage(task, "/bulk", "bulk" + std::to_string(i) + ".png", Local(2026, 11, 1) + i);

  db::UpgradeSchema(*env.db().Acquire());
  EXPECT_FALSE(HistoryIndexReady(env.db()));
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_history"), "0");
  // Searches answer from the rows meanwhile.
  EXPECT_EQ(NameSet({{"q", "截"}}), (std::set<std::string>{"屏幕截图 2026-12-01 093012.png", "截.png"}));
  EXPECT_EQ(NameSet({{"q", "bulk3"}}).size(), 11u);

  int steps = 0;
  for (;;) {
    auto step = BuildHistoryIndexStep(env.db(), 7);
    ASSERT_FALSE(step.error) << step.error.message();
    if (step.value.done) break;
    // Rows written during the build are indexed by their triggers, once.
    if (steps == 2) {
      AddImage(task, "/bulk", "during.png", Local(2026, 12, 9));
      Sql("UPDATE vx_datas SET updated_at = updated_at + 1 WHERE full_path = '/bulk/bulk39.png'");
    }
    ASSERT_LT(++steps, 100);
  }
  EXPECT_TRUE(HistoryIndexReady(env.db()));
  ExpectIndexInStep();
  EXPECT_EQ(NameSet({{"q", "bulk3"}}).size(), 11u);
  EXPECT_EQ(NameSet({{"q", "during"}}).size(), 1u);
  EXPECT_EQ(NameSet({}).size(), 50u);
  // A second start finds the index whole.
  db::UpgradeSchema(*env.db().Acquire());
  EXPECT_TRUE(HistoryIndexReady(env.db()));
}

// A write that waits for the lock while the build runs goes before the build's next slice:
// the build, taking the lock back at once after each slice, had kept writers out until their
// busy time-out refused them ("database is locked").
TEST_F(History, AWriterWaitingForTheLockGoesBeforeTheNextSliceOfTheBuild) {
  AddFixture();
  Sql(std::string("INSERT INTO vx_options (key, value) VALUES ('") + db::kHistoryBuildOption + "', '0 0')");
  db::Connection holder(env.db().path());
  holder.Exec("BEGIN IMMEDIATE");

  std::atomic<bool> writer_has_lock{false}, slice_done{false};
  test::Gate writer_may_commit;
  std::thread writer([&] {
    auto lease = env.db().Acquire();
    db::Transaction transaction(*lease);
    writer_has_lock = true;
    writer_may_commit.Wait();
    db::Statement(*lease, R"(INSERT INTO "vx_urls" ("origin_url") VALUES ('https://a.test/during.png'))").Run();
    transaction.Commit();
  });
  EXPECT_TRUE(test::WaitFor([&] { return env.db().waiting_writers().count() == 1; }));
  Result<HistoryBuildStep> step;
  std::thread build([&] {
    step = BuildHistoryIndexStep(env.db(), 1000);
    slice_done = true;
  });
  // A moment for the build to reach the lock too; coming later, it would wait behind the
  // writer anyway, so this lets the test see the fault and never makes it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.Exec("ROLLBACK");

  EXPECT_TRUE(test::WaitFor([&] { return writer_has_lock.load(); }));
  EXPECT_FALSE(slice_done) << "the slice took the lock before the writer that waited for it";
  writer_may_commit.Open();
  writer.join();
  build.join();
  ASSERT_FALSE(step.error) << step.error.message();
  EXPECT_EQ(env.db().waiting_writers().count(), 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_urls WHERE origin_url = 'https://a.test/during.png'"), "1");
}

}  // namespace
