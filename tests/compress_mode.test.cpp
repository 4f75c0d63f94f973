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
    old_tmpdir_ = old ? old : "";
    had_tmpdir_ = old != nullptr;
    setenv("TMPDIR", (files_ / "tmp").c_str(), 1);
    host_ = std::make_unique<devhost::DevHost>(devhost::Options{files_ / "host", kUid, kToken});
    ASSERT_GT(host_->Start("127.0.0.1", 0), 0);
    test::WriteFile(files_ / "config.toml", "");
    ASSERT_FALSE(Config().Load((files_ / "config.toml").string()));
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

  int64_t Upload(const fs::path& path) {
    DataTable row;
    row.TaskID = 1;
    row.FullPath = path.string();
    auto id = DataInsert(row);
    EXPECT_FALSE(id.error);
    VexiloUpload(path.string(), {host_->UploadUrl(), kUid, kToken}, id.value);
    return id.value;
  }

  std::string State(int64_t id) const {
    return db_.Query("SELECT state FROM vx_datas WHERE id = " + std::to_string(id));
  }

  static HttpResponse SetMode(const std::string& mode) {
    HttpRequest request;
    request.method = "POST";
    request.query = {{"prefix", "compress"}};
    request.form = {{"mode", mode}};
    return SetConf(request);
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
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  auto received = host_->LastUpload();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->file_name, "holiday.jpg");
  EXPECT_NE(received->file_bytes, original);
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

TEST_F(CompressModeTest, ReplaceIsTheDefaultAndRewritesThePhoto) {
  const fs::path photo = Photo("default.jpg");
  const std::string original = test::ReadFile(photo);
  const int64_t id = Upload(photo);
  EXPECT_EQ(State(id), "2");
  EXPECT_NE(test::ReadFile(photo), original);
  ASSERT_TRUE(host_->LastUpload());
  EXPECT_EQ(host_->LastUpload()->file_bytes, test::ReadFile(photo));
}

TEST_F(CompressModeTest, CopyModeFailsARowWhosePhotoCannotBeDecoded) {
  ASSERT_EQ(nlohmann::json::parse(SetMode("copy").body)["code"], 200);
  const fs::path broken = files_ / "photos" / "broken.jpg";
  test::WriteFile(broken, std::string("\xFF\xD8\xFF\xE0", 4) + "not really a jpeg");
  const int64_t id = Upload(broken);
  EXPECT_EQ(State(id), "1");
  EXPECT_EQ(host_->UploadCount(), 0);
  EXPECT_TRUE(fs::is_empty(files_ / "tmp"));
}

TEST_F(CompressModeTest, AnUnknownModeIsRefusedAndChangesNothing) {
  ASSERT_EQ(nlohmann::json::parse(SetMode("copy").body)["code"], 200);
  const std::string saved = test::ReadFile(files_ / "config.toml");
  for (const char* bad : {"fast", "COPY", " copy"}) {
    auto body = nlohmann::json::parse(SetMode(bad).body);
    EXPECT_EQ(body["code"], 500) << bad;
    EXPECT_EQ(body["msg"], "写入配置文件失败");
  }
  EXPECT_EQ(Config().GetString("compress.mode"), "copy");
  EXPECT_EQ(test::ReadFile(files_ / "config.toml"), saved);
  EXPECT_EQ(CurrentCompressMode(), CompressMode::kCopy);

  // Other tables keep taking any text.
  HttpRequest request;
  request.method = "POST";
  request.query = {{"prefix", "links"}};
  request.form = {{"template", "[url=$url]$name[/url]"}};
  EXPECT_EQ(nlohmann::json::parse(SetConf(request).body)["code"], 200);
  EXPECT_EQ(Config().GetString("links.template"), "[url=$url]$name[/url]");
}

}  // namespace
}  // namespace vexilo
