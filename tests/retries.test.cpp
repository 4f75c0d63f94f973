// Automatic retries of the upload jobs: which outcomes are tried again, how long a row waits,
// and what the host's own "wait" does, against a host on loopback that refuses on purpose.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "model/config.h"
#include "model/database.h"
#include "model/image_rows.h"
#include "net/http_client.h"
#include "pipeline/client.h"
#include "pipeline/folder_job.h"
#include "pipeline/retry_policy.h"
#include "pipeline/worker_threads.h"
#include "support/devhost_fixture.h"
#include "support/fixtures.h"
#include "support/raw_server.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStart = 1750000000;  // the test clock's first second

std::string Answer(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

const std::string kData =
    R"({"code":200,"data":{"relative_path":"a.jpg","url":"http://h/i/a.jpg","thumbnail_url":"http://h/t/a.jpg",)"
    R"("image_width":5,"image_height":5,"client_name":"raw","imgid":"x","delete":"http://h/d/x"}})";

// What the scripted host does with one request.
enum class Step { kData, k503, k429, k401, kDrop };

std::optional<std::string> Play(Step step) {
  switch (step) {
    case Step::kData: return Answer(200, kData);
    case Step::k503: return Answer(503, "<html>busy</html>");
    case Step::k429: return Answer(429, R"({"code":429,"msg":"slow down"})", "Retry-After: 120\r\n");
    case Step::k401: return Answer(401, R"({"code":401,"msg":"bad token","data":""})");
    case Step::kDrop: return std::string();  // closed without a byte
  }
  return std::nullopt;
}

class RetriesTest : public test::DevHostFixture {
 protected:
  void SetUp() override {
    DevHostFixture::SetUp();
    RestartClient(test::Options(5ms));
    db_.clock().Set(kStart);
    client().config().LoadString("[compress]\nmode = \"off\"\n[upload]\nkeep_location = true\n");
  }

  // A host that plays the script, its last step for ever after.
  std::unique_ptr<test::RawServer> ScriptedHost(std::vector<Step> script) {
    auto server = std::make_unique<test::RawServer>([script](const std::string&, int index) {
      return Play(script[std::min<size_t>(index, script.size() - 1)]);
    });
    UseScriptedHost(*server);
    return server;
  }
  void UseScriptedHost(const test::RawServer& server) {
    Error error =
        client().config().LoadString("[compress]\nmode = \"off\"\n[upload]\nkeep_location = true\n[api]\napi = \"" +
                                     server.Url("/upload") + "\"\nuid = \"u\"\ntoken = \"t\"\n");
    EXPECT_FALSE(error) << error.message();
  }

  // Each photo of distinct content, so none is taken for one uploaded before.
  int64_t AddPhoto(const std::string& name) {
    const std::string path = (sandbox_ / name).string();
    test::WriteFile(path, test::MakeJpeg(16 + photos_++, 16));
    DataTable row;
    row.TaskID = 1;
    row.FullPath = path;
    auto inserted = DataInsert(db(), row);
    EXPECT_FALSE(inserted.error);
    return inserted.value;
  }

  std::string Column(int64_t id, const std::string& column) const {
    return db_.Query("SELECT \"" + column + "\" FROM vx_datas WHERE id = " + std::to_string(id));
  }
  int photos_ = 0;
  int64_t WaitMs(int64_t id) const { return std::stoll(Column(id, "next_attempt_at")) - db_.clock().NowMs(); }
};

TEST_F(RetriesTest, TransientOutcomesAreTriedAgainUntilTheyPassOrRunOut) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    int requests;  // until the row settled
    int state;
  } cases[] = {
      {"503 twice, then data", {Step::k503, Step::k503, Step::kData}, 3, 2},
      {"connection dropped twice, then data", {Step::kDrop, Step::kDrop, Step::kData}, 3, 2},
      {"401 is decided at once", {Step::k401}, 1, 1},
      {"503 for ever: six attempts", {Step::k503}, kMaxStatusAttempts, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    auto host = ScriptedHost(c.script);
    const int64_t id = AddPhoto(std::string(c.name) + ".jpg");
    for (int run = 0; run < 10 && Column(id, "state") == "0"; ++run) {
      UploadVexilo(client());
      // Before its wait is over a run does not take the row.
      const size_t sent = host->requests().size();
      UploadVexilo(client());
      EXPECT_EQ(host->requests().size(), sent);
      PassRetryWaits();
    }
    EXPECT_EQ(static_cast<int>(host->requests().size()), c.requests);
    EXPECT_EQ(Column(id, "state"), std::to_string(c.state));
    if (c.state == 1 && c.requests > 1) {
      EXPECT_NE(Log().find("上传失败:" + Column(id, "full_path") + "失败原因:HTTP 503 after 6 attempts: <html>busy"),
                std::string::npos)
          << Log();
    }
  }
}

TEST_F(RetriesTest, WaitsGrowWithEachAttemptAndOutliveARestart) {
  const ClientOptions short_limits = test::Options(5ms, {1, 1});
  RestartClient(short_limits);
  auto host = ScriptedHost({Step::kDrop});
  const int64_t id = AddPhoto("waits.jpg");
  int64_t expected = 2000;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    UploadVexilo(client());
    EXPECT_EQ(Column(id, "attempts"), std::to_string(attempt));
    const int64_t wait = WaitMs(id);
    EXPECT_GE(wait, expected * 8 / 10) << attempt;
    EXPECT_LE(wait, std::min<int64_t>(expected * 12 / 10, 5 * 60 * 1000)) << attempt;
    expected = std::min<int64_t>(expected * 2, 5 * 60 * 1000);
    if (attempt == 5) {
      // The wait and the count are the row's, in the database: a new start keeps to the wait,
      // and the next one grows on from there.
      const size_t sent = host->requests().size();
      RestartClient(short_limits);
      UseScriptedHost(*host);
      UploadVexilo(client());
      EXPECT_EQ(host->requests().size(), sent);
      EXPECT_EQ(Column(id, "attempts"), "5");
      EXPECT_EQ(WaitMs(id), wait);
    }
    PassRetryWaits();
  }
  EXPECT_EQ(Column(id, "state"), "0");
}

// At the fast pace a row that was refused comes back when its stored wait ends (about 2 s, then
// about 4 s more), not at the scheduler's next tick; also when the client was made anew on the
// same database while the row waited. The clock starts 10 s past a half minute, so the ticks
// fall at +20 s and +50 s, far from every expected attempt.
TEST_F(RetriesTest, AtTheFastPaceARefusedRowComesBackWhenItsWaitEndsNotAtTheNextTick) {
  for (const bool made_anew : {false, true}) {
    SCOPED_TRACE(made_anew ? "client made anew while the row waits" : "one client");
    std::mutex mutex;
    std::vector<int64_t> seconds;  // the test clock's second of each attempt, from the start
    test::RawServer host([&](const std::string&, int index) {
      {
        std::lock_guard lock(mutex);
        seconds.push_back(db_.clock().Now() - kStart);
      }
      return Play(index < 2 ? Step::k503 : Step::kData);
    });
    const std::string config = "[compress]\nmode = \"off\"\n[upload]\nkeep_location = true\npace = \"fast\"\n[api]\napi = \"" +
                               host.Url("/upload") + "\"\nuid = \"u\"\ntoken = \"t\"\n";
    auto start_client = [&] {
      RestartClient(test::Options(5ms));
      ASSERT_FALSE(client().config().LoadString(config));
      client().Start();
    };
    db_.clock().Set(kStart);
    start_client();
    const int64_t id = AddPhoto(made_anew ? "anew.jpg" : "one.jpg");
    client().RowsArePending(RowKind::kImage);
    auto attempts = [&] {
      std::lock_guard lock(mutex);
      return seconds.size();
    };
    ASSERT_TRUE(test::WaitFor([&] { return attempts() == 1 && Column(id, "next_attempt_at") != "0"; }));
    if (made_anew) start_client();
    for (int64_t t = 1; t <= 15 && Column(id, "state") == "0"; ++t) {
      db_.clock().Set(kStart + t);
      // A row due now is taken now: wait for it to be tried (and wait again, or settle).
      if (std::stoll(Column(id, "next_attempt_at")) <= db_.clock().NowMs()) {
        test::WaitFor([&] {
          return Column(id, "state") != "0" || std::stoll(Column(id, "next_attempt_at")) > db_.clock().NowMs();
        }, 5s);
      }
    }
    client().Stop();
    EXPECT_EQ(Column(id, "state"), "2");
    std::lock_guard lock(mutex);
    ASSERT_EQ(seconds.size(), 3u);
    EXPECT_EQ(seconds[0], 0);
    // Waits of 2 s and 4 s, each within its jitter of a fifth and the clock's whole seconds.
    EXPECT_GE(seconds[1], 1);
    EXPECT_LE(seconds[1], 4);
    EXPECT_GE(seconds[2] - seconds[1], 3);
    EXPECT_LE(seconds[2] - seconds[1], 6);
  }
}

TEST_F(RetriesTest, RetryAfterHoldsEveryUploadOfTheJob) {
  auto host = ScriptedHost({Step::k429, Step::kData});
  const int64_t first = AddPhoto("first.jpg");
  UploadVexilo(client());
  ASSERT_EQ(host->requests().size(), 1u);
  EXPECT_EQ(WaitMs(first), 120 * 1000);

  // Another photo arrives: nothing goes to the host while its wait holds.
  const int64_t second = AddPhoto("second.jpg");
  db_.clock().Set(kStart + 60);
  UploadVexilo(client());
  EXPECT_EQ(host->requests().size(), 1u);
  EXPECT_EQ(Column(second, "state"), "0");

  db_.clock().Set(kStart + 121);
  UploadVexilo(client());
  EXPECT_EQ(Column(first, "state"), "2");
  EXPECT_EQ(Column(second, "state"), "2");
  EXPECT_EQ(host->requests().size(), 3u);
}

TEST_F(RetriesTest, AnAnswerThatTricklesPastTheDeadlineCountsAsNoAnswer) {
  // Two seconds for the whole exchange; the host sends its answer a byte every 100 ms.
  http::TransferTimeouts limits;
  limits.upload_base_seconds = 2;
  limits.upload_bytes_per_second = 1 << 30;
  limits.low_speed_bytes = 1;
  RestartClient(test::Options(5ms, limits));
  test::RawServer host([](const std::string&, int) { return Play(Step::kData); }, 100ms);
  client().config().LoadString("[compress]\nmode = \"off\"\n[upload]\nkeep_location = true\n[api]\napi = \"" +
                               host.Url("/upload") + "\"\n");
  const int64_t id = AddPhoto("trickle.jpg");
  const auto started = std::chrono::steady_clock::now();
  UploadVexilo(client());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(Column(id, "state"), "0");
  EXPECT_EQ(Column(id, "attempts"), "1");
}

TEST(RetryPolicy, RetryAfterIsReadInSecondsOrAsADateAndCapped) {
  const int64_t now = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* value;
    int64_t wait_ms;
  } cases[] = {
      {"120", 120000},
      {" 0 ", 0},
      {"99999999", 3600000},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120000},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 3600000},
      {"", -1},
      {"soon", -1},
      {"-5", -1},
      {"Sun, 06 Foo 1994 08:51:37 GMT", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryAfterMs(c.value, now), c.wait_ms) << c.value;
}

}  // namespace
}  // namespace vexilo
