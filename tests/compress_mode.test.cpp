/*
 * Runs the compress setting end to end: a mode is posted through SetConf, a generated photo is
 * uploaded to a DevHost on the loopback address, and the tests compare the row's state, the photo
 * on disk and the bytes the host received. The fixture gives each test its own database, sandbox
 * and host. SetUp has to load config.toml from the sandbox before a mode is saved, because the
 * tests read that same file back. One test loads the mode text straight into the store instead,
 * which skips the checks the handler makes.
 */
#include "pipeline/compress_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/setting_handlers.h"
#include "base/error_log.h"
#include "devhost.h"
#include "model/config.h"
#include "model/image_rows.h"
#include "pipeline/folder_job.h"
#include "support/fixtures.h"
#include "support/sandbox.h"
#include "support/test_database.h"

namespace vexilo {
namespace {

namespace fs = std::filesystem;

// The host is started with this pair and Upload sends the same pair; if they differed, the tests
// would see refused uploads instead of the effect of a mode.
constexpr const char* kUid = "uid-1";
constexpr const char* kToken = "token-secret-42";

class CompressModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogPath((files_ / "vexilo.log").string());
    fs::create_directories(files_ / "tmp");
    fs::create_directories(files_ / "photos");
    // The copies go to the temporary folder; a private one shows that none is left behind.
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv runs, since setenv may invalidate the pointer getenv
    // returned. The flag keeps an unset variable apart from an empty one, so TearDown can restore
    // either.
    old_tmpdir_ = old ? old : "";
    had_tmpdir_ = old != nullptr;
    setenv("TMPDIR", (files_ / "tmp").c_str(), 1);
    host_ = std::make_unique<devhost::DevHost>(devhost::Options{files_ / "host", kUid, kToken});
    // Port 0 lets the system pick a free port, so tests can run side by side. If this fails, the
    // test body is skipped but TearDown still runs, and host_ is already set for it.
    ASSERT_GT(host_->Start("127.0.0.1", 0), 0);
    test::WriteFile(files_ / "config.toml", "");
    // An Error converts to true on failure, hence the ASSERT_FALSE. The file is empty, so a test
    // that never calls SetMode runs with the default mode.
    ASSERT_FALSE(db_.client().config().Load((files_ / "config.toml").string()));
  }

  void TearDown() override {
    host_->Stop();
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // A photo as a camera writes it (quality 95, 4:4:4), which recompression changes.
  fs::path Photo(const std::string& name) {
    fs::path path = files_ / "photos" / name;
    test::WriteFile(path, test::MakeJpeg(64, 48));
    return path;
  }

  // Inserts a row for the photo and runs the upload for it directly, without the scheduled job, so
  // the state can be read as soon as this returns. Failures are reported with EXPECT because
  // ASSERT macros need a function that returns void.
  int64_t Upload(const fs::path& path) {
    DataTable row;
    row.TaskID = 1;
    row.FullPath = path.string();
    auto id = DataInsert(db_.db(), row);
    EXPECT_FALSE(id.error);
    VexiloUpload(db_.client(), path.string(), {host_->UploadUrl(), kUid, kToken, ""}, id.value);
    return id.value;
  }

  // The state comes back as text: "2" is an uploaded row and "1" a failed one.
  std::string State(int64_t id) const {
    return db_.Query("SELECT state FROM vx_datas WHERE id = " + std::to_string(id));
  }

  // The prefix in the query names the table and the form field names the key, so this sets
  // compress.mode. The outcome is the code inside the JSON body, 200 or 500.
  HttpResponse SetMode(const std::string& mode) {
    HttpRequest request;
    request.method = "POST";
    request.query = {{"prefix", "compress"}};
    request.form = {{"mode", mode}};
    return SetConf(db_.client(), request);
  }

  test::TestDatabase db_;
  test::Sandbox files_;
  std::unique_ptr<devhost::DevHost> host_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(CompressModeTest, CopyModeUploadsACompressedCopyAndNeverTouchesThePhoto) {
  ASSERT_EQ(nlohmann::json::parse(SetMode("copy").body)["code"], 200);
  const fs::path photo = Photo("holiday.jpg");
  const std::string original = test::ReadFile(photo);
  struct stat before {};
  ASSERT_EQ(::stat(photo.c_str(), &before), 0);

  const int64_t id = Upload(photo);

  EXPECT_EQ(State(id), "2") << test::ReadFile(files_ / "vexilo.log");
  EXPECT_EQ(test::ReadFile(photo), original);
  struct stat after {};
  ASSERT_EQ(::stat(photo.c_str(), &after), 0);
  // Seconds and nanoseconds are both compared, so even a rewrite with identical bytes within the
  // same second would show.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  auto received = host_->LastUpload();
  ASSERT_TRUE(received);
  // The bytes come from a temporary copy, but the host must still see the photo's own name.
  EXPECT_EQ(received->file_name, "holiday.jpg");
  EXPECT_NE(received->file_bytes, original);
  // These are the bytes a JPEG starts with, so the changed upload is still an image and not an
  // empty or cut-off body.
  EXPECT_EQ(received->file_bytes.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_TRUE(fs::is_empty(files_ / "tmp"));
  EXPECT_EQ(fs::directory_iterator(files_ / "photos")->path(), photo);  // nothing beside it either
}

TEST_F(CompressModeTest, OffModeUploadsTheOriginalBytes) {
  ASSERT_EQ(nlohmann::json::parse(SetMode("off").body)["code"], 200);
  const fs::path photo = Photo("raw.jpg");
  const std::string original = test::ReadFile(photo);
  const int64_t id = Upload(photo);
  EXPECT_EQ(State(id), "2");
  ASSERT_TRUE(host_->LastUpload());
  EXPECT_EQ(host_->LastUpload()->file_bytes, original);
  EXPECT_EQ(test::ReadFile(photo), original);
}

// No mode is set here, so the empty file from SetUp decides.
TEST_F(CompressModeTest, ReplaceIsTheDefaultAndRewritesThePhoto) {
  const fs::path photo = Photo("default.jpg");
  const std::string original = test::ReadFile(photo);
  const int64_t id = Upload(photo);
  EXPECT_EQ(State(id), "2");
  EXPECT_NE(test::ReadFile(photo), original);
  ASSERT_TRUE(host_->LastUpload());
  // The photo is read again after the upload: the host must have received the rewritten bytes,
  // which means the rewrite comes before the send.
  EXPECT_EQ(host_->LastUpload()->file_bytes, test::ReadFile(photo));
}

TEST_F(CompressModeTest, CopyModeFailsARowWhosePhotoCannotBeDecoded) {
  ASSERT_EQ(nlohmann::json::parse(SetMode("copy").body)["code"], 200);
  const fs::path broken = files_ / "photos" / "broken.jpg";
  // The text begins like a JPEG, so its first bytes alone do not give it away; only decoding
  // fails.
  test::WriteFile(broken, std::string("\xFF\xD8\xFF\xE0", 4) + "not really a jpeg");
  const int64_t id = Upload(broken);
  EXPECT_EQ(State(id), "1");
  // Copy mode does not fall back to sending the original when compression fails: the row is marked
  // failed and nothing reaches the host.
  EXPECT_EQ(host_->UploadCount(), 0);
  EXPECT_TRUE(fs::is_empty(files_ / "tmp"));
}

TEST_F(CompressModeTest, AnUnknownModeIsRefusedAndChangesNothing) {
  ASSERT_EQ(nlohmann::json::parse(SetMode("copy").body)["code"], 200);
  // Taken after a valid save, so the checks below show that a refusal changes neither the file nor
  // the value in memory.
  const std::string saved = test::ReadFile(files_ / "config.toml");
  // An unknown word, a different case and a leading space: the handler wants the exact name, while
  // reading a mode from the file ignores case.
  for (const char* bad : {"fast", "COPY", " copy"}) {
    auto body = nlohmann::json::parse(SetMode(bad).body);
    EXPECT_EQ(body["code"], 500) << bad;
    EXPECT_EQ(body["msg"], "写入配置文件失败");
  }
  EXPECT_EQ(db_.client().config().GetString("compress.mode"), "copy");
  EXPECT_EQ(test::ReadFile(files_ / "config.toml"), saved);
  EXPECT_EQ(CurrentCompressMode(db_.client().config()), CompressMode::kCopy);

  // Other tables keep taking any text.
  HttpRequest request;
  request.method = "POST";
  request.query = {{"prefix", "links"}};
  request.form = {{"template", "[url=$url]$name[/url]"}};
  EXPECT_EQ(nlohmann::json::parse(SetConf(db_.client(), request).body)["code"], 200);
  EXPECT_EQ(db_.client().config().GetString("links.template"), "[url=$url]$name[/url]");
}

// The file may be edited by hand: the mode is read without regard to case, and a value that
// still names no mode rewrites nothing, with one log line naming it.
TEST_F(CompressModeTest, AModeTypedByHandIsReadWithoutCaseAndAnUnknownOneRewritesNothing) {
  // The flag logged tells whether reading the mode should add a log line. "copy " is among the
  // unknown ones because case is ignored but spaces are not trimmed.
  struct Case {
    const char* text;
    CompressMode mode;
    bool logged;
  } cases[] = {
      {"Off", CompressMode::kOff, false},    {"Copy", CompressMode::kCopy, false},
      {"REPLACE", CompressMode::kReplace, false}, {"none", CompressMode::kOff, true},
      {"false", CompressMode::kOff, true},   {"copy ", CompressMode::kOff, true},
  };
  test::WriteFile(files_ / "vexilo.log", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(db_.client().config().LoadString(std::string("[compress]\nmode = \"") + c.text + "\"\n"));
    const std::string before = test::ReadFile(files_ / "vexilo.log");
    EXPECT_EQ(CurrentCompressMode(db_.client().config()), c.mode);
    // The second read is deliberate: the log may gain one line for a bad value, not one for each
    // read.
    EXPECT_EQ(CurrentCompressMode(db_.client().config()), c.mode);
    const std::string added = test::ReadFile(files_ / "vexilo.log").substr(before.size());
    if (c.logged) {
      EXPECT_NE(added.find(std::string("压缩模式无效:") + c.text + "失败原因:"), std::string::npos) << added;
      // The first newline must also be the last character, which proves exactly one line; in 40
      // bytes of added text it has to be at index 39.
      EXPECT_EQ(added.find('\n'), added.size() - 1) << "one line: " << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
  // An unknown mode leaves the photo as it was and sends it as it is.
  ASSERT_FALSE(db_.client().config().LoadString("[compress]\nmode = \"none\"\n"));
  const fs::path photo = Photo("kept.jpg");
  const std::string original = test::ReadFile(photo);
  EXPECT_EQ(State(Upload(photo)), "2");
  EXPECT_EQ(test::ReadFile(photo), original);
  ASSERT_TRUE(host_->LastUpload());
  EXPECT_EQ(host_->LastUpload()->file_bytes, original);
}

// A photo that nobody may write is sent as it is in every mode, whoever runs the client.
TEST_F(CompressModeTest, AReadOnlyPhotoIsUploadedAsItIs) {
  for (const char* mode : {"replace", "copy", "off"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(nlohmann::json::parse(SetMode(mode).body)["code"], 200);
    // Each mode gets its own file name, because the photo of the previous pass is read-only and
    // could not be written again.
    const fs::path photo = Photo(std::string("read-only-") + mode + ".jpg");
    // Root can open such a file for writing all the same, so the outcome has to follow from the
    // permission bits and not from a failed open.
    ASSERT_EQ(::chmod(photo.c_str(), 0444), 0);
    const std::string original = test::ReadFile(photo);
    EXPECT_EQ(State(Upload(photo)), "2") << test::ReadFile(files_ / "vexilo.log");
    EXPECT_EQ(test::ReadFile(photo), original);
    ASSERT_TRUE(host_->LastUpload());
    EXPECT_EQ(host_->LastUpload()->file_bytes, original);
  }
}

}  // namespace
}  // namespace vexilo
