// The folder job's hold on a row's photo: which links it follows, what it leaves outside the
// chosen folder alone, and what replace mode does with a photo it cannot rewrite.
#include "pipeline/held_photo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "model/image_rows.h"
#include "pipeline/folder_job.h"
#include "pipeline/upload_job.h"
#include "support/devhost_fixture.h"
#include "support/fixtures.h"
#include "support/foreign_account.h"
#include "support/sandbox.h"

namespace vexilo {
namespace {

namespace fs = std::filesystem;

// Where each link leads: held (inside or outside the folder), or refused with a reason.
TEST(HoldPhoto, FollowsOnlyTheUsersOwnLinksAndTellsWhereTheyLead) {
  test::Sandbox files;
  const fs::path folder = files / "chosen";
  fs::create_directories(folder / "sub");
  fs::create_directories(files / "elsewhere");
  test::WriteFile(folder / "photo.jpg", "photo");
  test::WriteFile(folder / "sub" / "deep.jpg", "deep");
  test::WriteFile(files / "elsewhere" / "far.jpg", "far");
  ASSERT_EQ(::mkfifo((folder / "fifo.jpg").c_str(), 0600), 0);
  fs::create_symlink("photo.jpg", folder / "to-photo.jpg");
  fs::create_symlink("sub/deep.jpg", folder / "to-deep.jpg");
  fs::create_symlink(files / "elsewhere" / "far.jpg", folder / "to-far.jpg");
  fs::create_symlink("to-far.jpg", folder / "to-to-far.jpg");
  fs::create_symlink("../chosen/photo.jpg", folder / "out-and-back.jpg");
  fs::create_symlink("fifo.jpg", folder / "to-fifo.jpg");
  fs::create_symlink("missing.jpg", folder / "dangling.jpg");
  fs::create_symlink("loop.jpg", folder / "loop.jpg");
  const bool foreign = test::CanActAsAnotherAccount();
  if (foreign) {
    fs::create_symlink("photo.jpg", folder / "planted.jpg");
    ASSERT_EQ(::lchown((folder / "planted.jpg").c_str(), test::kOtherUid, test::kOtherUid), 0);
    fs::create_symlink("planted.jpg", folder / "to-planted.jpg");
  }

  struct Case {
    const char* name;
    const char* content;  // what is read through the hold; nullptr: refused
    bool outside;
    const char* reason;  // in the refusal
  } cases[] = {
      {"photo.jpg", "photo", false, ""},
      {"to-photo.jpg", "photo", false, ""},
      {"to-deep.jpg", "deep", false, ""},
      {"out-and-back.jpg", "photo", false, ""},
      {"to-far.jpg", "far", true, ""},
      {"to-to-far.jpg", "far", true, ""},
      {"fifo.jpg", nullptr, false, "not a regular file"},
      {"to-fifo.jpg", nullptr, false, "not a regular file"},
      {"dangling.jpg", nullptr, false, "No such file or directory"},
      {"loop.jpg", nullptr, false, "Too many levels of symbolic links"},
      {"planted.jpg", nullptr, false, "a link of another account (uid 65534) is not followed"},
      {"to-planted.jpg", nullptr, false, "a link of another account (uid 65534) is not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!foreign && std::string(c.name).find("planted") != std::string::npos) continue;
    Result<HeldPhoto> held = HoldPhoto((folder / c.name).string());
    if (!c.content) {
      ASSERT_TRUE(held.error);
      EXPECT_NE(held.error.message().find(c.reason), std::string::npos) << held.error.message();
      continue;
    }
    ASSERT_FALSE(held.error) << held.error.message();
    EXPECT_EQ(test::ReadFile(held.value.Path()), c.content);
    EXPECT_EQ(held.value.outside, c.outside);
  }
  if (!foreign) std::cout << "[  SKIPPED ] links of another account: they take root to make\n";
}

class HeldPhotoUploadTest : public test::DevHostFixture {
 protected:
  void SetUp() override {
    DevHostFixture::SetUp();
    fs::create_directories(Photos());
    UseMode("replace");
  }

  fs::path Photos() const { return sandbox_ / "photos"; }

  // Duplicates are sent again: the cases send the same pictures more than once.
  void UseMode(const std::string& mode) {
    Error error = client().config().LoadString("http_proxy = \"\"\n[api]\napi = \"" + host_->UploadUrl() +
                                               "\"\nuid = \"" + test::kHostUid + "\"\ntoken = \"" +
                                               test::kHostToken + "\"\n[compress]\nmode = \"" + mode +
                                               "\"\n[upload]\nskip_duplicates = false\n");
    ASSERT_FALSE(error) << error.message();
  }

  int64_t Upload(const fs::path& path, int64_t task = 1) {
    DataTable row;
    row.TaskID = task;
    row.FullPath = path.string();
    auto id = DataInsert(db(), row);
    EXPECT_FALSE(id.error);
    VexiloUpload(client(), path.string(), HostSettingsFromConfig(client().config()), id.value);
    return id.value;
  }

  std::string State(int64_t id) const {
    return db_.Query("SELECT state FROM vx_datas WHERE id = " + std::to_string(id));
  }

  // The log lines saying that a task's originals were left as they are, naming this text.
  static std::vector<std::string> KeptLines(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = log.find("原图未覆盖:"); at != std::string::npos; at = log.find("原图未覆盖:", at + 1)) {
      std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
    }
    return lines;
  }

  // The photo was sent as copy mode sends it: compressed, under its own name.
  void ExpectSentAsCopy(const std::string& name, const std::string& original) {
    auto received = host_->LastUpload();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->file_name, name);
    EXPECT_EQ(received->file_bytes.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_LT(received->file_bytes.size(), original.size());
  }
};

// Sets or clears inode flags (immutable, append-only) as chattr does; false where the file
// system or the account cannot.
bool SetInodeFlags(const fs::path& path, int flags, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int now = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
  now = on ? (now | flags) : (now & ~flags);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
  ::close(fd);
  return done;
}

// Photos no write can reach for as long as this lives, each way the system has; they are set
// free again at the end, so that the sandbox can go.
class Unwritable {
 public:
  virtual ~Unwritable() = default;
  // The photos' paths, or none (with `why`) where this machine cannot make them.
  virtual std::vector<fs::path> Make(const fs::path& folder, const std::vector<std::string>& photos,
                                     std::string* why) = 0;
};

std::vector<fs::path> WritePhotos(const fs::path& folder, const std::vector<std::string>& photos) {
  std::vector<fs::path> paths;
  for (size_t i = 0; i < photos.size(); ++i) {
    paths.push_back(folder / ("IMG_000" + std::to_string(i + 1) + ".JPG"));
    test::WriteFile(paths.back(), photos[i]);
  }
  return paths;
}

class WithInodeFlag : public Unwritable {
 public:
  explicit WithInodeFlag(int flag) : flag_(flag) {}
  ~WithInodeFlag() override {
    for (const fs::path& path : flagged_) SetInodeFlags(path, flag_, false);
  }
  std::vector<fs::path> Make(const fs::path& folder, const std::vector<std::string>& photos,
                             std::string* why) override {
    for (const fs::path& path : WritePhotos(folder, photos)) {
      if (!SetInodeFlags(path, flag_, true)) {
        *why = "cannot set inode flags here: " + std::string(std::strerror(errno));
        return {};
      }
      flagged_.push_back(path);
    }
    return flagged_;
  }

 private:
  int flag_;
  std::vector<fs::path> flagged_;
};

class OfAnotherAccount : public Unwritable {
 public:
  std::vector<fs::path> Make(const fs::path& folder, const std::vector<std::string>& photos,
                             std::string* why) override {
    std::vector<fs::path> paths = WritePhotos(folder, photos);
    for (const fs::path& path : paths) {
      if (!test::CanActAsAnotherAccount() || ::chown(path.c_str(), test::kOtherUid, test::kOtherUid) != 0) {
        *why = "a file of another account takes root to make";
        return {};
      }
      ::chmod(path.c_str(), 0644);
    }
    return paths;
  }
};

class OnReadOnlyMount : public Unwritable {
 public:
  ~OnReadOnlyMount() override {
    if (!mount_.empty()) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  std::vector<fs::path> Make(const fs::path& folder, const std::vector<std::string>& photos,
                             std::string* why) override {
    const fs::path source = folder / "card-source";
    const fs::path card = folder / "card";
    fs::create_directories(source);
    fs::create_directories(card);
    std::vector<fs::path> paths;
    for (const fs::path& path : WritePhotos(source, photos)) paths.push_back(card / path.filename());
    if (::mount(source.c_str(), card.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *why = "cannot mount here: " + std::string(std::strerror(errno));
      return {};
    }
    mount_ = card;
    if (::mount(nullptr, card.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      *why = "cannot make the mount read-only: " + std::string(std::strerror(errno));
      return {};
    }
    return paths;
  }

 private:
  fs::path mount_;
};

// The default mode rewrites photos in place; one the system will not let the client write is
// sent as copy mode sends it and left as it was, and the log says why once for its task.
TEST_F(HeldPhotoUploadTest, APhotoThatCannotBeRewrittenIsSentAsACompressedCopyAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Unwritable>()> make;
    const char* reason;  // in the log line
  } cases[] = {
      {"immutable", [] { return std::make_unique<WithInodeFlag>(FS_IMMUTABLE_FL); }, "Operation not permitted"},
      {"append-only", [] { return std::make_unique<WithInodeFlag>(FS_APPEND_FL); }, "Operation not permitted"},
      {"another account's", [] { return std::make_unique<OfAnotherAccount>(); }, "belongs to another account"},
      {"on a read-only mount", [] { return std::make_unique<OnReadOnlyMount>(); }, "Read-only file system"},
  };
  // Two photos of one task, as on a memory card: the log says it once.
  const std::vector<std::string> originals = {test::MakeJpeg(64, 48), test::MakeJpeg(48, 64)};
  int64_t task = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++task;
    const fs::path folder = Photos() / std::to_string(task);
    fs::create_directories(folder);
    std::unique_ptr<Unwritable> unwritable = c.make();
    std::string why;
    const std::vector<fs::path> photos = unwritable->Make(folder, originals, &why);
    if (photos.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
      continue;
    }
    for (size_t i = 0; i < photos.size(); ++i) {
      struct stat before {};
      ASSERT_EQ(::stat(photos[i].c_str(), &before), 0);
      EXPECT_EQ(State(Upload(photos[i], task)), "2") << Log();
      ExpectSentAsCopy(photos[i].filename().string(), originals[i]);
      EXPECT_EQ(test::ReadFile(photos[i]), originals[i]);
      struct stat after {};
      ASSERT_EQ(::stat(photos[i].c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    const std::vector<std::string> lines = KeptLines(Log(), photos[0].string() + "失败原因:");
    ASSERT_EQ(lines.size(), 1u) << Log();
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(KeptLines(Log(), photos[1].string() + "失败原因:").empty()) << Log();
  }
}

// A link in the chosen folder never reaches out of it: the user's own link to a photo
// elsewhere is sent as copy mode sends it, and what it leads to is never rewritten; a link
// inside the folder still is.
TEST_F(HeldPhotoUploadTest, AnOwnLinkOutOfTheFolderIsSentAsACopyAndItsTargetStaysAsItIs) {
  fs::create_directories(sandbox_ / "elsewhere");
  const std::string original = test::MakeJpeg(64, 48);
  struct Case {
    const char* link;
    std::string target;  // as the link names it
    fs::path file;       // what it leads to
  } cases[] = {
      {"absolute.jpg", (sandbox_ / "elsewhere" / "a.jpg").string(), sandbox_ / "elsewhere" / "a.jpg"},
      {"relative.jpg", "../elsewhere/b.jpg", sandbox_ / "elsewhere" / "b.jpg"},
      // A link through a link of the folder: where it ends is what counts.
      {"hop.jpg", "absolute.jpg", sandbox_ / "elsewhere" / "a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    if (!fs::exists(c.file)) test::WriteFile(c.file, original);
    const fs::path link = Photos() / c.link;
    fs::create_symlink(c.target, link);
    EXPECT_EQ(State(Upload(link)), "2") << Log();
    ExpectSentAsCopy(c.link, original);
    EXPECT_EQ(test::ReadFile(c.file), original);
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(KeptLines(Log(), "is a link to a file outside the folder").size(), 1u) << Log();

  const fs::path inside = Photos() / "inside.jpg";
  test::WriteFile(inside, original);
  fs::create_symlink("inside.jpg", Photos() / "to-inside.jpg");
  EXPECT_EQ(State(Upload(Photos() / "to-inside.jpg")), "2");
  EXPECT_NE(test::ReadFile(inside), original);
  EXPECT_EQ(host_->LastUpload()->file_bytes, test::ReadFile(inside));
}

// Another account that may write in a shared folder plants a link there to the user's private
// photo: in no mode is it followed, and the row fails saying why.
TEST_F(HeldPhotoUploadTest, ALinkOfAnotherAccountIsNeverFollowed) {
  if (!test::CanActAsAnotherAccount()) GTEST_SKIP() << "a link of another account takes root to make";
  const fs::path private_folder = sandbox_ / "private";
  fs::create_directories(private_folder);
  ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
  const fs::path secret = private_folder / "secret.jpg";
  test::WriteFile(secret, test::MakeJpeg(64, 48));
  const std::string original = test::ReadFile(secret);

  const fs::path shared = Photos();
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const fs::path planted = shared / "planted.jpg";
  fs::create_symlink(secret, planted);
  ASSERT_EQ(::lchown(planted.c_str(), test::kOtherUid, test::kOtherUid), 0);
  // The user's own link to a name in the shared folder leads through the planted one.
  const fs::path own = shared / "own.jpg";
  fs::create_symlink("planted.jpg", own);

  for (const char* mode : {"replace", "copy", "off"}) {
    for (const fs::path& link : {planted, own}) {
      SCOPED_TRACE(std::string(mode) + " " + link.filename().string());
      UseMode(mode);
      EXPECT_EQ(State(Upload(link)), "1");
      EXPECT_EQ(host_->UploadCount(), 0);
      EXPECT_EQ(test::ReadFile(secret), original);
    }
  }
  EXPECT_NE(Log().find("a link of another account (uid 65534) is not followed"), std::string::npos) << Log();
}

}  // namespace
}  // namespace vexilo
