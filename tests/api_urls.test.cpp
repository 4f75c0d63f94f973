// The URL intake, list and retry handlers, called directly against a real database.
#include "api/url_handlers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "model/config.h"
#include "net/http_client.h"
#include "support/api_client.h"
#include "support/env_var.h"
#include "support/fixtures.h"
#include "support/handler_env.h"
#include "support/loopback_server.h"

using namespace vexilo;

namespace {

namespace fs = std::filesystem;

// Calls the handlers that take in, list and retry image addresses, and compares the JSON envelope
// each gives with what is then in vx_urls, the log and the temporary folder. Rows come in through
// the intake handler or straight through SQL when a test needs a given state or creation time. The
// retry tests add a loopback server that plays both the image's source and the upload address, so
// a retry runs from download to stored link without leaving the machine. One test goes through the
// HTTP server instead, because it checks that a slow retry doesn't hold up other requests.
const nlohmann::json kAdded = {{"code", 200}, {"msg", "success"}, {"data", ""}};
const nlohmann::json kNotAdded = {{"code", 500}, {"msg", "添加失败！"}, {"data", ""}};
const nlohmann::json kNotRead = {{"code", 500}, {"msg", "数据查询失败！"}, {"data", ""}};

class ApiUrls : public ::testing::Test {
 protected:
  // The reset of today's rows depends on where the local day begins, so the zone is fixed here;
  // tzset makes the C library take up the changed TZ.
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // Drops the fixed time the reset test sets, so that no later test runs at that moment.
  void TearDown() override { env.clock().Set(std::nullopt); }

  std::string Sql(const std::string& sql) const { return env.Sql(sql); }
  // The inner query puts the rows in id order before they are joined. group_concat over no rows
  // gives NULL, which coalesce turns into the empty text the failure cases expect.
  std::string Stored() const {
    return Sql("SELECT coalesce(group_concat(origin_url, '|'), '') FROM (SELECT origin_url FROM vx_urls ORDER BY id)");
  }
  // The address goes into the statement as it is, so it must hold no single quote. The one time
  // given serves as both created_at and updated_at.
  void AddRow(const std::string& url, int state, int64_t created_at) {
    Sql("INSERT INTO vx_urls (origin_url, state, created_at, updated_at) VALUES ('" + url + "', " +
        std::to_string(state) + ", " + std::to_string(created_at) + ", " + std::to_string(created_at) + ")");
  }

  // Form and query fields are passed apart, so that a case can put urls in the query alone and
  // show that it is not taken from there.
  nlohmann::json Add(const test::Fields& form, const test::Fields& query = {}) {
    return test::EnvelopeOf(AddURL(env.client(), test::PostRequest("/api/addurl", form, query)));
  }
  nlohmann::json List(const test::Fields& query = {}) {
    return test::EnvelopeOf(GetURLS(env.client(), test::GetRequest("/api/url/list", query)));
  }
  nlohmann::json Retry(const test::Fields& query) {
    return test::EnvelopeOf(ReUploadImg(env.client(), test::GetRequest("/api/url/reupload", query)));
  }

  test::HandlerEnv env;
};

TEST_F(ApiUrls, AddStoresOneRowPerNonEmptyLine) {
  struct Case {
    std::string name;
    test::Fields form;
    test::Fields query;
    nlohmann::json answer;
    std::string stored;
  } cases[] = {
      {"three lines and a blank one", {{"urls", "http://a.test/1.png\n\nhttp://a.test/2.jpg\nhttp://a.test/3.gif"}}, {},
       kAdded, "http://a.test/1.png|http://a.test/2.jpg|http://a.test/3.gif"},
      {"blanks, non-ASCII text and a final line feed", {{"urls", "http://b.test/x y.png\nhttp://b.test/图.png\n"}}, {},
       kAdded, "http://b.test/x y.png|http://b.test/图.png"},
      {"missing field", {{"url", "http://a.test/1.png"}}, {}, kNotAdded, ""},
      {"empty text", {{"urls", ""}}, {}, kNotAdded, ""},
      {"blank lines", {{"urls", "\n\n"}}, {}, kNotAdded, ""},
      {"no fields", {}, {}, kNotAdded, ""},
      {"query only", {}, {{"urls", "http://a.test/1.png"}}, kNotAdded, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty table, otherwise Stored would also give the rows of the cases
    // before it.
    Sql("DELETE FROM vx_urls");
    EXPECT_EQ(Add(c.form, c.query), c.answer) << c.name;
    EXPECT_EQ(Stored(), c.stored) << c.name;
  }
  EXPECT_NE(env.Log().find("添加失败:"), std::string::npos) << env.Log();
}

// The bytes FF and FE cannot occur in valid UTF-8. The hex text shows them stored unchanged (…2F
// FF FE 2E…), while the list must still give a body that parses as JSON.
TEST_F(ApiUrls, InvalidUtf8IsStoredAndTheListStaysValidJson) {
  EXPECT_EQ(Add({{"urls", "http://a.test/\xFF\xFE.png"}}), kAdded);
  auto body = List();
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["count"], 1);
  EXPECT_EQ(Sql("SELECT hex(origin_url) FROM vx_urls"), "687474703A2F2F612E746573742FFFFE2E706E67");
}

TEST_F(ApiUrls, ListPagesThirteenRowsNewestFirstWithTheCount) {
  // i % 3 spreads the states 0, 1 and 2 over the rows, so a list that left out one state would
  // miss the count of 14. Times rise with the ids: page 1 holds 14 down to 2, and page 2 holds row
  // 1.
  for (int i = 1; i <= 14; ++i) AddRow("http://a.test/" + std::to_string(i), i % 3, 1700000000 + i);
  auto first = List();
  EXPECT_EQ(first["code"], 200);
  EXPECT_EQ(first["msg"], "success");
  EXPECT_EQ(first["count"], 14);
  ASSERT_EQ(first["data"].size(), 13u);
  EXPECT_EQ(first["data"][0]["OriginURL"], "http://a.test/14");
  EXPECT_EQ(first["data"][0]["ID"], 14);
  EXPECT_EQ(first["data"][12]["OriginURL"], "http://a.test/2");
  EXPECT_EQ(List({{"page", "1"}}), first);

  auto second = List({{"page", "2"}});
  ASSERT_EQ(second["data"].size(), 1u);
  EXPECT_EQ(second["data"][0]["OriginURL"], "http://a.test/1");
  // Pages beyond the rows are empty, also where the offset of the page would overflow.
  const int64_t max = std::numeric_limits<int64_t>::max();
  // With 13 rows a page the offset is (page - 1) * 13. max / 13 + 2 is the first page where that
  // passes the int64 limit: max leaves a remainder of 7, so the product would be max + 6. A
  // wrapped offset could bring rows back instead of an empty page.
  for (int64_t page : {int64_t{3}, max / 13 + 2, max - 1, max}) {
    EXPECT_EQ(List({{"page", std::to_string(page)}}),
              (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", nlohmann::json::array()}, {"count", 14}}))
        << page;
  }
}

TEST_F(ApiUrls, ABadPageIsAFailureAndLogged) {
  AddRow("http://a.test/1", 0, 1700000000);
  // Besides words, zero and negatives, this covers an empty value, a fraction, a leading blank and
  // a number too large for int64; none may fall back to page 1, which has a row to show.
  for (const std::string page : {"abc", "0", "-1", "", "1.5", " 1", "99999999999999999999"}) {
    EXPECT_EQ(List({{"page", page}}), kNotRead) << page;
  }
  EXPECT_NE(env.Log().find("数据查询失败:page number should start from 1"), std::string::npos) << env.Log();
}

// The one row has id 1, so "2" names no row and "1x" must not be read as 1. Its address is a
// loopback port where a download would be expected to fail and be logged, so the empty log and the
// unchanged state 2 show that none was tried.
TEST_F(ApiUrls, RetryOfARowThatCannotBeReadLogsNothing) {
  AddRow("http://127.0.0.1:1/a.png", 2, 1700000000);
  const test::Fields queries[] = {{}, {{"id", ""}}, {{"id", "abc"}}, {{"id", "0"}},
                                  {{"id", "2"}}, {{"id", "1x"}}, {{"id", "-1"}}};
  for (const auto& query : queries) {
    EXPECT_EQ(Retry(query), kNotRead) << (query.empty() ? "(none)" : query[0].second);
  }
  EXPECT_EQ(env.Log(), "");
  EXPECT_EQ(Sql("SELECT state FROM vx_urls"), "2");
}

// An image server and an upload address on one loopback port: the upload address answers as
// the image host does and notes the credentials it was sent.
class ApiUrlsRetry : public ApiUrls {
 protected:
  // The folder must exist before a download is written to it, and before NoLeftovers looks into
  // it, since is_empty throws on a missing path.
  void SetUp() override {
    ApiUrls::SetUp();
    fs::create_directories(temp_folder());
  }

  fs::path temp_folder() const { return files_ / "tmp"; }
  bool NoLeftovers() const { return fs::is_empty(temp_folder()); }
  // The upload handler writes the text on a server thread, hence the lock; a copy is returned so
  // that the caller needs none.
  std::string Credentials() {
    std::lock_guard lock(mutex_);
    return credentials_;
  }

  // Order matters among these members: temp_folder() reads files_, so it comes before tmpdir_.
  // server_ comes after mutex_ and credentials_ and is therefore destroyed before them, while its
  // handler may still use both.
  test::Sandbox files_;
  // Downloads land in the system's temporary folder; a private one shows every leftover.
  test::ScopedEnv tmpdir_{"TMPDIR", temp_folder().c_str()};
  test::NoProxyEnv no_proxy_;
  std::mutex mutex_;
  std::string credentials_;
  test::LoopbackServer server_{[this](httplib::Server& server) {
    server.Get("/a.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::MakeJpeg(12, 9), "image/jpeg");
    });
    server.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The credentials are noted before the answer goes out, so a test that reads them after
        // Retry returns sees those of that retry.
        std::lock_guard lock(mutex_);
        credentials_ = req.get_file_value("uid").content + ":" + req.get_file_value("token").content;
      }
      res.set_content(R"({"code":200,"msg":"ok","data":{"relative_path":"a.jpg","url":"http://h/i/a.jpg",)"
                      R"("thumbnail_url":"http://h/t/a.jpg","image_width":12,"image_height":9,)"
                      R"("client_name":"loopback","imgid":"a1","delete":"http://h/d/a1"}})",
                      "application/json");
    });
  }};
};

TEST_F(ApiUrlsRetry, WithoutHostSettingsTheDownloadedImageIsNotSentAndTheRowStaysPending) {
  // The download succeeds; what stops the retry is the missing upload address. A stored option
  // that does not parse, or is no object, or holds no texts, reads as no settings.
  AddRow(server_.Url("/a.jpg"), 0, 1700000000);
  const char* options[] = {nullptr, "{not json", "[1]", R"({"api":5,"uid":7})"};
  for (const char* option : options) {
    SCOPED_TRACE(option ? option : "no api_info option");
    Sql("DELETE FROM vx_options");
    if (option) Sql(std::string("INSERT INTO vx_options (key, value) VALUES ('api_info', '") + option + "')");
    // The log is emptied each round, so that the lines looked for below come from this option and
    // not from an earlier one.
    test::WriteFile(env.log_path(), "");

    EXPECT_EQ(Retry({{"id", "1"}}),
              (nlohmann::json{{"code", 500}, {"msg", "上传失败，原因：the upload address is empty"}, {"data", ""}}));
    EXPECT_EQ(Sql("SELECT state FROM vx_urls WHERE id = 1"), "0");
    EXPECT_EQ(env.Log().find("图片下载失败"), std::string::npos) << env.Log();
    // The logged path lies in the temporary folder, which shows that the image was downloaded
    // before the missing address stopped the upload.
    EXPECT_NE(env.Log().find("创建HTTP请求失败:" + temp_folder().string()), std::string::npos) << env.Log();
    EXPECT_NE(env.Log().find("失败原因:the upload address is empty"), std::string::npos) << env.Log();
    EXPECT_TRUE(NoLeftovers());
  }
  EXPECT_EQ(Credentials(), "");
}

TEST_F(ApiUrlsRetry, HostSettingsComeFromTheStoredOptionNotTheSettingsFile) {
  // The settings file names another address and other credentials, so a retry that used any of
  // them would show up in the answer or in Credentials.
  ASSERT_FALSE(env.client().config().LoadString(
      "[api]\napi = \"http://127.0.0.1:1/elsewhere\"\nuid = \"file-uid\"\ntoken = \"file-token\"\n"));
  AddRow(server_.Url("/a.jpg"), 1, 1700000000);
  const nlohmann::json option = {{"api", server_.Url("/upload")}, {"uid", "option-uid"}, {"token", "option-token"}};
  Sql("INSERT INTO vx_options (key, value) VALUES ('api_info', '" + option.dump() + "')");

  EXPECT_EQ(Retry({{"id", "1"}}), kAdded);
  EXPECT_EQ(Credentials(), "option-uid:option-token");
  // The link and the width are those of the upload answer, and the row has gone from failed (1) to
  // done (2).
  EXPECT_EQ(Sql("SELECT state || ',' || url || ',' || image_width FROM vx_urls WHERE id = 1"), "2,http://h/i/a.jpg,12");
  EXPECT_EQ(env.Log(), "");
  EXPECT_TRUE(NoLeftovers());
}

TEST_F(ApiUrlsRetry, WithoutACompleteStoredOptionTheSettingsFileNamesTheHost) {
  ASSERT_FALSE(env.client().config().LoadString("[api]\napi = \"" + server_.Url("/upload") +
                                                "\"\nuid = \"file-uid\"\ntoken = \"file-token\"\n"));
  // The second option lacks a token and the third has nothing but an empty one. An incomplete
  // option is passed over as a whole and not mixed with the file: "option-uid" is given, yet
  // "file-uid" is what must be sent.
  const char* options[] = {nullptr, R"({"api":"http://127.0.0.1:1/x","uid":"option-uid"})", R"({"token":""})"};
  for (const char* option : options) {
    SCOPED_TRACE(option ? option : "no api_info option");
    Sql("DELETE FROM vx_options");
    Sql("DELETE FROM vx_urls");
    if (option) Sql(std::string("INSERT INTO vx_options (key, value) VALUES ('api_info', '") + option + "')");
    AddRow(server_.Url("/a.jpg"), 1, 1700000000);
    // The row is deleted and added anew each round, so its id is read back rather than taken to be
    // 1.
    const std::string id = Sql("SELECT max(id) FROM vx_urls");

    EXPECT_EQ(Retry({{"id", id}}), kAdded);
    EXPECT_EQ(Credentials(), "file-uid:file-token");
    EXPECT_EQ(Sql("SELECT state FROM vx_urls WHERE id = " + id), "2");
    EXPECT_TRUE(NoLeftovers());
  }
}

// Over HTTP: a retry held by an image server that trickles keeps one server thread, never the
// others, and ends at the speed floor with nothing left in the temporary folder.
TEST(ApiUrlsServed, ARetryHeldByATricklingPeerLeavesTheApiAnswering) {
  test::ApiHarness api("[api]\napi = \"http://127.0.0.1:1/upload\"\nuid = \"u\"\ntoken = \"t\"\n", false,
                       test::Options(std::chrono::seconds(1), {2, 3, 100}));
  // Set after the harness made its sandboxes, so that only the downloads land here.
  test::Sandbox temp_folder;
  const fs::path temp = temp_folder.path();
  test::ScopedEnv tmpdir("TMPDIR", temp.c_str());
  test::NoProxyEnv no_proxy;
  std::atomic<bool> asked{false};
  test::LoopbackServer trickle([&](httplib::Server& server) {
    server.Get("/slow.jpg", [&](const httplib::Request&, httplib::Response& res) {
      asked = true;
      // One byte every 200 ms, about 5 bytes a second, and the provider never marks the body as
      // done. The transfer thus lasts until the client gives up and the write fails.
      res.set_chunked_content_provider("image/jpeg", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return sink.write("x", 1);
      });
    });
  });
  api.database().Query("INSERT INTO vx_urls (origin_url, state, created_at, updated_at) VALUES ('" +
                       trickle.Url("/slow.jpg") + "', 0, 1, 1)");

  const auto started = std::chrono::steady_clock::now();
  auto retry = std::async(std::launch::async, [&] { return api.Get("/api/url/reupload?id=1"); });
  // Waiting for the image request makes sure the retry is already held in its download when the
  // other routes are timed.
  ASSERT_TRUE(test::WaitFor([&] { return asked.load(); }));
  int answered = 0;
  while (retry.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    for (const char* target : {"/api/task/list", "/api/url/list", "/api/getConf?prefix=api"}) {
      const auto asked_at = std::chrono::steady_clock::now();
      test::ApiAnswer answer = api.Get(target);
      EXPECT_EQ(answer.status, 200) << target;
      EXPECT_EQ(answer.Json()["code"], 200) << target;
      EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::seconds(2)) << target;
      ++answered;
    }
  }
  test::ApiAnswer held = retry.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Each round adds three answers, so more than 3 means a second round began. The retry was then
  // still running after the whole first round, whose answers cannot have waited for it.
  EXPECT_GT(answered, 3);
  EXPECT_EQ(held.Json()["code"], 500);
  EXPECT_TRUE(held.Json()["msg"].get<std::string>().starts_with("上传失败，原因：")) << held.body;
  // A failed download marks the row as failed (1), unlike a missing upload address, which leaves
  // it pending (0).
  EXPECT_EQ(api.database().Query("SELECT state FROM vx_urls WHERE id = 1"), "1");
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(ApiUrls, ResetTurnsTodaysFailedRowsBackToPending) {
  const HttpRequest reset = test::GetRequest("/api/retry/url");
  env.clock().Set(1718445600);  // 2024-06-15 12:00 in Berlin
  // With no rows to reset the answer is still success.
  EXPECT_EQ(test::EnvelopeOf(ReUploadDay(env.client(), reset)), kAdded);
  AddRow("today-failed", 1, 1718445600 - 3600);
  AddRow("today-done", 2, 1718445600 - 3600);
  AddRow("yesterday-failed", 1, 1718445600 - 86400);
  EXPECT_EQ(test::EnvelopeOf(ReUploadDay(env.client(), reset)), kAdded);
  // Of the three rows just the first changes: the second was done, and the third failed 24 hours
  // earlier, at noon the day before.
  EXPECT_EQ(Sql("SELECT group_concat(state) FROM (SELECT state FROM vx_urls ORDER BY id)"), "0,2,1");
}

// Without the table, the first three handlers answer as they do for bad input, so a caller can't
// tell the two apart; the reset has a message of its own.
TEST_F(ApiUrls, StorageFailuresGiveTheFailureAnswers) {
  Sql("DROP TABLE vx_urls");
  EXPECT_EQ(Add({{"urls", "http://a.test/1.png"}}), kNotAdded);
  EXPECT_EQ(List(), kNotRead);
  EXPECT_EQ(Retry({{"id", "1"}}), kNotRead);
  EXPECT_EQ(test::EnvelopeOf(ReUploadDay(env.client(), test::GetRequest("/api/retry/url"))),
            (nlohmann::json{{"code", 500}, {"msg", "数据处理失败！"}, {"data", ""}}));
}

}  // namespace
