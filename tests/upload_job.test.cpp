// The worker that every upload job shares, met through the folder job's names: what it sends,
// how it reads the host's answer, and what it leaves in the row.
#include "pipeline/upload_job.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/image_rows.h"
#include "net/http_client.h"
#include "pipeline/folder_job.h"
#include "support/devhost_fixture.h"
#include "support/fixtures.h"

namespace vexilo {
namespace {

using nlohmann::json;
using test::kHostToken;
using test::kHostUid;
using test::MakeJpeg;

// Gives the tests rows in vx_datas and a way to read them back. Expectations go by row id rather
// than by path, because several tests add more than one row for the same path.
class UploadJobTest : public test::DevHostFixture {
 protected:
  // Plants "old-thumb" as a marker: a test that still reads it afterwards knows the stored
  // thumbnail was not overwritten. A failed insert is reported but does not end the test, so the
  // id is then of no use.
  int64_t AddRow(const std::string& path) {
    DataTable row;
    row.TaskID = 1;
    row.FullPath = path;
    row.Link.ThumbnailURL = "old-thumb";
    auto inserted = DataInsert(db(), row);
    EXPECT_FALSE(inserted.error) << inserted.error.message();
    return inserted.value;
  }

  // The name is quoted because one of the columns is called delete, an SQL keyword. Values come
  // back as text, which is why the tests compare numbers as strings such as "1024".
  std::string Column(int64_t id, const std::string& column) const {
    return db_.Query("SELECT \"" + column + "\" FROM vx_datas WHERE id = " + std::to_string(id));
  }
};

// Feeds answers straight to ApplyUploadAnswer, with no request sent. Recording is all or nothing:
// one missing or mistyped field leaves the row in state 1 with its old values, even when the
// answer says code 200.
TEST_F(UploadJobTest, AnAnswerIsRecordedOnlyWithACompleteDataObject) {
  // The base answer that the cases vary. The fractional width shows the conversion: 1024.9 is cut
  // to 1024, not rounded to 1025.
  const json data = {{"relative_path", "2024/01/a.jpg"}, {"url", "http://h/i/a.jpg"},
                     {"thumbnail_url", "http://h/t/a.jpg"}, {"image_width", 1024.9},
                     {"image_height", 768},           {"client_name", "dev"},
                     {"imgid", "abc"},                {"delete", "http://h/d/abc"}};
  // Changes a single key in a copy of data, so a refused answer can only be refused for that key.
  // A discarded value means that the key is taken out.
  auto answer_with = [&](const char* key, json value) {
    json changed = data;
    if (value.is_discarded()) {
      changed.erase(key);
    } else {
      changed[key] = std::move(value);
    }
    return json{{"code", 200}, {"msg", "ok"}, {"data", changed}}.dump();
  };
  // The marker for erasing a key. Null would not do, since it is a value that JSON can carry.
  const json removed(json::value_t::discarded);

  // The thumbnail and width are what the row holds afterwards. "old-thumb" and "0" are the values
  // of a row that no answer has touched.
  struct Case {
    const char* name;
    std::string answer;
    int state;
    std::string thumbnail;
    std::string width;
  };
  // The first answer has no code at all and is still recorded, so the data object alone decides.
  // 1e300 is a proper JSON number, but converting a double that large to an integer is undefined
  // in C++, so it has to be refused before the conversion.
  const std::vector<Case> cases = {
      {"complete, width truncated", json{{"data", data}}.dump(), 2, "http://h/t/a.jpg", "1024"},
      {"empty thumbnail keeps the stored one", answer_with("thumbnail_url", ""), 2, "old-thumb", "1024"},
      {"error envelope with data \"\"", R"({"code":401,"msg":"bad token","data":""})", 1, "old-thumb", "0"},
      {"data null", R"({"data":null})", 1, "old-thumb", "0"},
      {"data array", R"({"data":[1]})", 1, "old-thumb", "0"},
      {"no data", R"({"code":200})", 1, "old-thumb", "0"},
      {"html page", "<html><body>502 Bad Gateway</body></html>", 1, "old-thumb", "0"},
      {"empty body", "", 1, "old-thumb", "0"},
      {"data lacks delete", answer_with("delete", removed), 1, "old-thumb", "0"},
      {"width as text", answer_with("image_width", "1024"), 1, "old-thumb", "0"},
      {"imgid as number", answer_with("imgid", 7), 1, "old-thumb", "0"},
      {"width beyond any integer", answer_with("image_width", 1e300), 1, "old-thumb", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a failure logged by an earlier case would break the empty-log check of a later
    // success.
    ClearLog();
    const std::string path = "/photos/a b.jpg";
    const int64_t id = AddRow(path);
    ApplyUploadAnswer(client(), kImageRows, c.answer, id, path);

    EXPECT_EQ(Column(id, "state"), std::to_string(c.state));
    EXPECT_EQ(Column(id, "thumbnail_url"), c.thumbnail);
    EXPECT_EQ(Column(id, "image_width"), c.width);
    if (c.state == 2) {
      EXPECT_EQ(Column(id, "relative_path"), "2024/01/a.jpg");
      EXPECT_EQ(Column(id, "url"), "http://h/i/a.jpg");
      EXPECT_EQ(Column(id, "image_height"), "768");
      EXPECT_EQ(Column(id, "client_name"), "dev");
      EXPECT_EQ(Column(id, "imgid"), "abc");
      EXPECT_EQ(Column(id, "delete"), "http://h/d/abc");
      EXPECT_EQ(Log(), "");
    } else {
      // The newline straight after the answer shows that a short answer is logged whole, with no
      // mark of a cut. For the empty body the line ends right after the colon.
      EXPECT_NE(Log().find("上传失败:" + path + "失败原因:" + c.answer + "\n"), std::string::npos) << Log();
    }
  }
}

// A hostile answer costs neither memory to parse nor room in the log: deep nesting is refused
// before it is parsed, and the log line carries the first 2 KiB, marked as cut.
TEST_F(UploadJobTest, AHostileAnswerIsBoundedInParsingAndInTheLog) {
  // Every required field is present and valid, so the depth is the only thing that can get this
  // answer refused.
  const std::string nested = [] {
    std::string deep;
    for (int i = 0; i < 63; ++i) deep += "[";  // 65 levels with the answer and its data
    for (int i = 0; i < 63; ++i) deep += "]";
    return R"({"code":200,"data":{"relative_path":"a","url":"u","thumbnail_url":"t","image_width":1,)"
           R"("image_height":1,"client_name":"c","imgid":"i","delete":"d","extra":)" +
           deep + "}}";
  }();
  // The first and third answers are longer than the logged 2 KiB: 1,048,576 and 3,015 bytes. The
  // nested one is only a few hundred bytes long, so it skips the checks on the cut below.
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"a megabyte of [", std::string(1 << 20, '[')},
      {"a complete answer nested 65 levels deep", nested},
      {"a long page", "<html>" + std::string(3000, 'x') + "é</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    const std::string path = "/photos/hostile.jpg";
    const int64_t id = AddRow(path);
    EXPECT_FALSE(ApplyUploadAnswer(client(), kImageRows, c.answer, id, path));
    EXPECT_EQ(Column(id, "state"), "1");
    const std::string log = Log();
    const std::string head = "上传失败:" + path + "失败原因:";
    // Prints only the start of the log on failure, since an uncut answer would fill the output
    // with a megabyte.
    ASSERT_NE(log.find(head), std::string::npos) << log.substr(0, 300);
    if (c.answer.size() > kLoggedAnswerBytes) {
      // Twice the limit leaves room for the text before the answer and the mark behind it, yet is
      // far less than the megabyte answer would take.
      EXPECT_LT(log.size(), 2 * kLoggedAnswerBytes);
      EXPECT_NE(log.find(c.answer.substr(0, 100)), std::string::npos);
      EXPECT_NE(log.find("…[cut, " + std::to_string(c.answer.size()) + " bytes in all]"), std::string::npos) << log;
    }
  }
  // One level less is an answer like any other.
  const int64_t id = AddRow("/photos/fine.jpg");
  // Removes one bracket pair: 62 arrays plus the two objects make 64 levels, the deepest nesting
  // accepted. The first '[' and the last ']' belong to the arrays, because no other field holds a
  // bracket.
  std::string fine = nested;
  fine.erase(fine.find('['), 1);
  fine.erase(fine.rfind(']'), 1);
  EXPECT_TRUE(ApplyUploadAnswer(client(), kImageRows, fine, id, "/photos/fine.jpg"));
}

// Runs the whole worker against the development host. State 2 means recorded, 1 failed and 0 still
// waiting; the HTTP status does not decide alone, as a 500 with a usable data object is recorded.
TEST_F(UploadJobTest, WorkerRecordsWhatTheHostAnswered) {
  struct Case {
    const char* name;
    devhost::Mode mode;
    std::string token;
    int state;
    std::string log;  // expected after "上传失败:" + path + "失败原因:"
  };
  const std::vector<Case> cases = {
      {"normal", devhost::Mode::kNormal, kHostToken, 2, ""},
      {"status 500 with a data object", devhost::Mode::kHttp500WithData, kHostToken, 2, ""},
      // A 502 page says "later": the row waits for its next attempt.
      {"html error page", devhost::Mode::kHtmlError, kHostToken, 0, ""},
      {"empty body", devhost::Mode::kEmptyBody, kHostToken, 1, "\n"},
      {"wrong token", devhost::Mode::kNormal, "wrong", 1, R"({"code":401)"},
  };
  int height = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    host_->SetMode(c.mode);
    // The file is named after its case, so the name the host received proves that LastUpload
    // belongs to this case and not to the one before.
    const auto path = (sandbox_ / (std::string(c.name) + ".jpg")).string();
    // Photos of distinct content: none is taken for one uploaded before.
    test::WriteFile(path, MakeJpeg(40, height++));
    const int64_t id = AddRow(path);

    VexiloUpload(client(), path, {host_->UploadUrl(), kHostUid, c.token, ""}, id);

    EXPECT_EQ(Column(id, "state"), std::to_string(c.state));
    // The host notes an upload before it judges it, so even the wrong token leaves one to look at.
    auto received = host_->LastUpload();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->file_name, c.name + std::string(".jpg"));
    // What was sent is the file as compression left it on disk.
    EXPECT_EQ(received->file_bytes, test::ReadFile(path));
    // A waiting row has its attempt counted and a time set for the next one. The log is not
    // checked for it.
    if (c.state == 0) {
      EXPECT_EQ(Column(id, "attempts"), "1");
      EXPECT_GT(std::stoll(Column(id, "next_attempt_at")), 0);
    } else if (c.state == 2) {
      EXPECT_EQ(Column(id, "image_width"), "40");
      EXPECT_EQ(Served(Column(id, "url")), received->file_bytes);
      EXPECT_EQ(Log(), "");
    } else {
      EXPECT_NE(Log().find("上传失败:" + path + "失败原因:" + c.log), std::string::npos) << Log();
      // The empty-body case sent the real token, so its failure line must not repeat it.
      EXPECT_EQ(Log().find(kHostToken), std::string::npos);
    }
  }
}

TEST_F(UploadJobTest, NoAnswerLeavesTheRowPendingForTheNextRun) {
  // The client's limits have to run out well before the 20 seconds for which the host stalls;
  // otherwise the second case would wait for the host instead of giving up.
  RestartClient(test::Options(std::chrono::seconds(1), {1, 1}));
  host_->SetMode(devhost::Mode::kStall, std::chrono::seconds(20));
  struct Case {
    const char* name;
    std::string api;
  };
  const std::vector<Case> cases = {
      {"empty address", ""},
      {"host accepts and stalls", host_->UploadUrl()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    const auto path = (sandbox_ / "pending.jpg").string();
    // Written anew for each case, because the worker may rewrite the file when it compresses it.
    test::WriteFile(path, MakeJpeg(16, 16));
    const int64_t id = AddRow(path);

    VexiloUpload(client(), path, {c.api, kHostUid, kHostToken, ""}, id);

    // Getting no answer is not a verdict: the row stays in state 0, and the log line opens with a
    // different text than that for an answer the worker could not use.
    EXPECT_EQ(Column(id, "state"), "0");
    EXPECT_NE(Log().find("创建HTTP请求失败:" + path + "失败原因:"), std::string::npos) << Log();
  }
}

// A worker runs unattended: what ends it goes to the error log, and its row is free again.
TEST_F(UploadJobTest, AWorkerEndedByAnExceptionIsLoggedAndLetsItsRowGo) {
  JobState job;
  {
    // The inner block ends the snapshot before the claim is checked. The id 7 needs no database
    // row, as the worker throws at once.
    ClaimedRows::Snapshot snapshot(job.claimed);
    std::vector<WorkerStart> workers;
    // An exception that leaves a thread's function ends the whole process, so the runner has to
    // catch it around the worker.
    workers.push_back({7, [] { throw std::runtime_error("boom"); }});
    RunWorkersAtOnce(job, snapshot, std::move(workers), 1);
  }
  EXPECT_NE(Log().find("上传线程失败:记录7失败原因:boom"), std::string::npos) << Log();
  EXPECT_EQ(job.workers.count(), 0);
  EXPECT_FALSE(job.claimed.Held(7));
}

TEST_F(UploadJobTest, FileGoneAfterTheScanFailsInCompression) {
  // The file is never written, which to the worker looks the same as one deleted after the scan.
  // The row fails with state 1 instead of waiting, and the host sees no request.
  const auto path = (sandbox_ / "gone.jpg").string();
  const int64_t id = AddRow(path);
  VexiloUpload(client(), path, {host_->UploadUrl(), kHostUid, kHostToken, ""}, id);
  EXPECT_EQ(Column(id, "state"), "1");
  EXPECT_EQ(host_->UploadCount(), 0);
}

// What the location cannot be left out of is not sent while the location is not to go; when
// it is kept, the file goes unchanged and the host has its say.
TEST_F(UploadJobTest, FileThatIsNoImageIsSentOnlyWhenTheLocationIsKept) {
  const auto path = (sandbox_ / "notes.txt").string();
  const std::string content = "not an image\n\x01\x02";
  test::WriteFile(path, content);
  const HostSettings host{host_->UploadUrl(), kHostUid, kHostToken, ""};

  const int64_t refused = AddRow(path);
  VexiloUpload(client(), path, host, refused);
  // Checked before the second upload: with a count of 0 here, what LastUpload returns later can
  // only come from the second attempt.
  EXPECT_EQ(host_->UploadCount(), 0);
  EXPECT_EQ(Column(refused, "state"), "1");
  EXPECT_NE(Log().find("去除位置信息失败:" + path + "失败原因:不是 JPEG、PNG、GIF、WebP 或 BMP 图片"), std::string::npos)
      << Log();

  // Changes the configuration of the running client. The next upload follows it without a restart,
  // and the same path gets a fresh row since the first has already failed.
  ASSERT_FALSE(client().config().LoadString("[upload]\nkeep_location = true\n"));
  const int64_t id = AddRow(path);
  VexiloUpload(client(), path, host, id);
  auto received = host_->LastUpload();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->file_bytes, content);
  EXPECT_EQ(test::ReadFile(path), content);
  // The development host refuses what it can't read as an image.
  EXPECT_EQ(Column(id, "state"), "1");
}

}  // namespace
}  // namespace vexilo
