// URL intake and list endpoints over loopback HTTP against a real database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/clock.h"
#include "support/api_client.h"

using namespace vexilo;

namespace {

const nlohmann::json kAdded = {{"code", 200}, {"msg", "success"}, {"data", ""}};
const nlohmann::json kNotAdded = {{"code", 500}, {"msg", "添加失败！"}, {"data", ""}};
const nlohmann::json kNotRead = {{"code", 500}, {"msg", "数据查询失败！"}, {"data", ""}};

class ApiUrls : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override { clock::SetForTest(std::nullopt); }

  std::string Sql(const std::string& sql) const { return api.database().Query(sql); }
  std::string Stored() const {
    return Sql("SELECT coalesce(group_concat(origin_url, '|'), '') FROM (SELECT origin_url FROM vx_urls ORDER BY id)");
  }
  std::string Log() const {
    return std::filesystem::exists(api.log_path()) ? test::ReadFile(api.log_path()) : std::string();
  }
  void AddRow(const std::string& url, int state, int64_t created_at) {
    Sql("INSERT INTO vx_urls (origin_url, state, created_at, updated_at) VALUES ('" + url + "', " +
        std::to_string(state) + ", " + std::to_string(created_at) + ", " + std::to_string(created_at) + ")");
  }

  test::ApiHarness api;
};

TEST_F(ApiUrls, AddStoresOneRowPerNonEmptyLine) {
  struct Case {
    std::string name;
    std::function<test::ApiAnswer()> post;
    nlohmann::json answer;
    std::string stored;
  } cases[] = {
      {"url-encoded", [&] { return api.PostForm("/api/addurl", "urls=" + test::Escape("http://a.test/1.png\n\nhttp://a.test/2.jpg\nhttp://a.test/3.gif")); },
       kAdded, "http://a.test/1.png|http://a.test/2.jpg|http://a.test/3.gif"},
      {"multipart", [&] { return api.PostMultipart("/api/addurl", {{"urls", "http://b.test/x y.png\nhttp://b.test/图.png\n"}}); },
       kAdded, "http://b.test/x y.png|http://b.test/图.png"},
      {"missing field", [&] { return api.PostForm("/api/addurl", "url=http%3A%2F%2Fa.test%2F1.png"); }, kNotAdded, ""},
      {"empty text", [&] { return api.PostForm("/api/addurl", "urls="); }, kNotAdded, ""},
      {"blank lines", [&] { return api.PostForm("/api/addurl", "urls=%0A%0A"); }, kNotAdded, ""},
      {"empty body", [&] { return api.PostForm("/api/addurl", ""); }, kNotAdded, ""},
      {"query only", [&] { return api.PostForm("/api/addurl?urls=http%3A%2F%2Fa.test%2F1.png", ""); }, kNotAdded, ""},
  };
  for (const auto& c : cases) {
    Sql("DELETE FROM vx_urls");
    auto answer = c.post();
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.Json(), c.answer) << c.name;
    EXPECT_EQ(Stored(), c.stored) << c.name;
  }
  EXPECT_NE(Log().find("添加失败:"), std::string::npos) << Log();
}

TEST_F(ApiUrls, FiveHundredPastedUrlsPassTheLibrarysFormLimit) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "https://images.example.test/gallery/2024/06/picture-" + std::to_string(i) + ".png\n";
  ASSERT_GT(text.size(), 3u * 8192);
  EXPECT_EQ(api.PostForm("/api/addurl", "urls=" + test::Escape(text)).Json(), kAdded);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_urls"), "500");
  EXPECT_EQ(api.PostMultipart("/api/addurl", {{"urls", text}}).Json(), kAdded);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_urls"), "1000");
}

TEST_F(ApiUrls, InvalidUtf8IsStoredAndTheListStaysValidJson) {
  EXPECT_EQ(api.PostForm("/api/addurl", "urls=http%3A%2F%2Fa.test%2F%FF%FE.png").Json(), kAdded);
  auto answer = api.Get("/api/url/list");
  auto body = answer.Json();
  ASSERT_TRUE(body.is_object()) << answer.body;
  EXPECT_EQ(body["count"], 1);
  EXPECT_EQ(Sql("SELECT hex(origin_url) FROM vx_urls"), "687474703A2F2F612E746573742FFFFE2E706E67");
}

TEST_F(ApiUrls, ListPagesThirteenRowsNewestFirstWithTheCount) {
  for (int i = 1; i <= 14; ++i) AddRow("http://a.test/" + std::to_string(i), i % 3, 1700000000 + i);
  auto first = api.Get("/api/url/list").Json();
  EXPECT_EQ(first["code"], 200);
  EXPECT_EQ(first["msg"], "success");
  EXPECT_EQ(first["count"], 14);
  ASSERT_EQ(first["data"].size(), 13u);
  EXPECT_EQ(first["data"][0]["OriginURL"], "http://a.test/14");
  EXPECT_EQ(first["data"][0]["ID"], 14);
  EXPECT_EQ(first["data"][12]["OriginURL"], "http://a.test/2");
  EXPECT_EQ(api.Get("/api/url/list?page=1").Json(), first);

  auto second = api.Get("/api/url/list?page=2").Json();
  ASSERT_EQ(second["data"].size(), 1u);
  EXPECT_EQ(second["data"][0]["OriginURL"], "http://a.test/1");
  auto beyond = api.Get("/api/url/list?page=3").Json();
  EXPECT_EQ(beyond, (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", nlohmann::json::array()}, {"count", 14}}));
}

TEST_F(ApiUrls, ABadPageIsAFailureAndLogged) {
  AddRow("http://a.test/1", 0, 1700000000);
  for (const std::string page : {"abc", "0", "-1", "", "1.5", "%201", "99999999999999999999"}) {
    auto answer = api.Get("/api/url/list?page=" + page);
    EXPECT_EQ(answer.status, 200) << page;
    EXPECT_EQ(answer.Json(), kNotRead) << page;
  }
  EXPECT_NE(Log().find("数据查询失败:page number should start from 1"), std::string::npos) << Log();
}

TEST_F(ApiUrls, RetryOfARowThatCannotBeReadLogsNothing) {
  AddRow("http://127.0.0.1:1/a.png", 2, 1700000000);
  for (const std::string query : {"", "?id=", "?id=abc", "?id=0", "?id=2", "?id=1x", "?id=-1"}) {
    EXPECT_EQ(api.Get("/api/url/reupload" + query).Json(), kNotRead) << query;
  }
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Sql("SELECT state FROM vx_urls"), "2");
}

TEST_F(ApiUrls, RetryWithoutHostSettingsAnswersTheUploadError) {
  // Nothing listens on port 1: the download fails at once, and no "api_info" option exists.
  AddRow("http://127.0.0.1:1/a.png", 0, 1700000000);
  auto answer = api.Get("/api/url/reupload?id=1");
  EXPECT_EQ(answer.status, 200);
  auto body = answer.Json();
  EXPECT_EQ(body["code"], 500);
  std::string msg = body["msg"];
  EXPECT_EQ(msg.rfind("上传失败，原因：", 0), 0u) << msg;
  EXPECT_GT(msg.size(), std::string("上传失败，原因：").size()) << msg;
  EXPECT_EQ(body["data"], "");
  // An unparsable option reads as no settings.
  Sql("INSERT INTO vx_options (key, value) VALUES ('api_info', '{not json')");
  EXPECT_EQ(api.Get("/api/url/reupload?id=1").Json()["msg"].get<std::string>().rfind("上传失败，原因：", 0), 0u);
}

TEST_F(ApiUrls, ResetTurnsTodaysFailedRowsBackToPending) {
  clock::SetForTest(1718445600);  // 2024-06-15 12:00 in Berlin
  EXPECT_EQ(api.Get("/api/retry/url").Json(), kAdded);
  AddRow("today-failed", 1, 1718445600 - 3600);
  AddRow("today-done", 2, 1718445600 - 3600);
  AddRow("yesterday-failed", 1, 1718445600 - 86400);
  EXPECT_EQ(api.Get("/api/retry/url").Json(), kAdded);
  EXPECT_EQ(Sql("SELECT group_concat(state) FROM (SELECT state FROM vx_urls ORDER BY id)"), "0,2,1");
}

TEST_F(ApiUrls, StorageFailuresGiveTheFailureAnswers) {
  Sql("DROP TABLE vx_urls");
  EXPECT_EQ(api.PostForm("/api/addurl", "urls=http%3A%2F%2Fa.test%2F1.png").Json(), kNotAdded);
  EXPECT_EQ(api.Get("/api/url/list").Json(), kNotRead);
  EXPECT_EQ(api.Get("/api/url/reupload?id=1").Json(), kNotRead);
  EXPECT_EQ(api.Get("/api/retry/url").Json(), (nlohmann::json{{"code", 500}, {"msg", "数据处理失败！"}, {"data", ""}}));
}

}  // namespace
