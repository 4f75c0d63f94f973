// The identity a scan records for each image file, and the check that the file the upload is
// about to touch is still that one.
#include "pipeline/scanned_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "model/image_rows.h"
#include "pipeline/scan.h"
#include "support/sandbox.h"
#include "support/test_database.h"

using namespace vexilo;

namespace {

namespace fs = std::filesystem;

FileIdentity Stat(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return IdentityOf(info);
}

// Sets the file's modification time to the given Unix second and nanosecond.
void SetModified(const fs::path& path, int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ScannedFileTest : public ::testing::Test {
 protected:
  // The image rows of a fresh scan of the folder, by file name.
  int64_t RowOf(const ScanResult& scan, const std::string& name) const {
    return std::stoll(database_.Query("SELECT id FROM vx_datas WHERE task_id = " + std::to_string(scan.task.ID) +
                                      " AND full_path LIKE '%/" + name + "'"));
  }

  test::TestDatabase database_;
  test::Sandbox files_;
};

TEST_F(ScannedFileTest, ACheckFailsOnceAnotherFileOrAnotherStateIsUnderTheName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // what happens to the file after the scan
    const char* difference;                       // in the error's text; "" for no error
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, ""},
      {"read again", [](const fs::path& file) { test::ReadFile(file); }, ""},
      // Another card's photo of the same size and time under the same name.
      {"replaced",
       [](const fs::path& file) {
         test::WriteFile(file.string() + ".new", "BBBB");
         SetModified(file.string() + ".new", 1600000000, 5);
         fs::rename(file.string() + ".new", file);
       },
       "another file is under its name"},
      {"touched", [](const fs::path& file) { SetModified(file, 1600000001, 5); }, "modified at 1600000001.000000005, scanned 1600000000.000000005"},
      {"nanosecond later", [](const fs::path& file) { SetModified(file, 1600000000, 6); }, "modified at"},
      {"rewritten in place",
       [](const fs::path& file) {
         test::WriteFile(file, "AAAAAA");
         SetModified(file, 1600000000, 5);
       },
       "size 6 bytes, scanned 4"},
      {"removed", [](const fs::path& file) { fs::remove(file); }, "No such file or directory"},
      // The folder may well get the freed inode of the file: its size and time still tell.
      {"a folder now",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       "the file changed after the scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = files_ / (std::string(c.name) + ".jpg");
    test::WriteFile(file, "AAAA");
    SetModified(file, 1600000000, 5);
    const FileIdentity scanned = Stat(file);
    c.change(file);
    Error error = CheckUnchangedSinceScan(file.string(), scanned);
    if (*c.difference == '\0') {
      EXPECT_FALSE(error) << error.message();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error.message().rfind("the file changed after the scan: ", 0), 0u) << error.message();
      EXPECT_NE(error.message().find(c.difference), std::string::npos) << error.message();
    }
  }

  // Rows of older clients recorded no identity, only a size: there is nothing to compare.
  for (const FileIdentity& nothing : {FileIdentity{}, FileIdentity{0, 0, 4, 0}}) {
    EXPECT_FALSE(CheckUnchangedSinceScan((files_ / "replaced.jpg").string(), nothing));
    EXPECT_FALSE(CheckUnchangedSinceScan((files_ / "gone.jpg").string(), nothing));
  }
}

TEST_F(ScannedFileTest, TheScanRecordsEachFileAndTheUploadReadsItBack) {
  const fs::path folder = files_ / "card";
  fs::create_directory(folder);
  test::WriteFile(folder / "a.jpg", "first card a");
  test::WriteFile(folder / "b.png", "first card b");
  fs::create_symlink(folder / "a.jpg", folder / "c.jpg");
  const ScanResult scan = RunScan(database_.db(), folder.string());
  ASSERT_EQ(scan.outcome, ScanOutcome::kSuccess) << scan.error.message();

  for (const char* name : {"a.jpg", "b.png"}) {
    auto read = ReadScannedFile(database_.db(), RowOf(scan, name));
    ASSERT_FALSE(read.error) << read.error.message();
    const FileIdentity expected = Stat(folder / name);
    EXPECT_EQ(read.value.identity.dev, expected.dev) << name;
    EXPECT_EQ(read.value.identity.ino, expected.ino) << name;
    EXPECT_EQ(read.value.identity.size, expected.size) << name;
    EXPECT_EQ(read.value.identity.mtime_ns, expected.mtime_ns) << name;
    EXPECT_NE(read.value.identity.mtime_ns, 0) << name;
    EXPECT_FALSE(read.value.prepared) << name;
  }
  // A link is recorded as the file it leads to, as the upload opens it.
  EXPECT_EQ(ReadScannedFile(database_.db(), RowOf(scan, "c.jpg")).value.identity.ino, Stat(folder / "a.jpg").ino);

  // The client rewrote a.jpg itself: its new identity is recorded, and the row is prepared.
  const int64_t a = RowOf(scan, "a.jpg");
  EXPECT_FALSE(CheckUnchangedSinceScan((folder / "a.jpg").string(), ReadScannedFile(database_.db(), a).value.identity));
  test::WriteFile(folder / "a.jpg", "recompressed");
  SetModified(folder / "a.jpg", 1700000000, 0);
  EXPECT_TRUE(CheckUnchangedSinceScan((folder / "a.jpg").string(), ReadScannedFile(database_.db(), a).value.identity));
  ASSERT_FALSE(RecordScannedFile(database_.db(), a, Stat(folder / "a.jpg"), /*prepared=*/true));
  auto rewritten = ReadScannedFile(database_.db(), a);
  ASSERT_FALSE(rewritten.error);
  EXPECT_TRUE(rewritten.value.prepared);
  EXPECT_EQ(rewritten.value.identity.size, 12);
  EXPECT_EQ(rewritten.value.identity.mtime_ns, 1700000000LL * 1000000000);
  EXPECT_FALSE(CheckUnchangedSinceScan((folder / "a.jpg").string(), rewritten.value.identity));
  // Only that row changed.
  EXPECT_FALSE(ReadScannedFile(database_.db(), RowOf(scan, "b.png")).value.prepared);
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vx_datas WHERE prepared = 1"), "1");
}

TEST_F(ScannedFileTest, RowsOfOlderClientsAndMissingRows) {
  DataTable old;
  old.TaskID = 1;
  old.FullPath = (files_ / "old.jpg").string();
  old.Size = 4;
  auto id = DataInsert(database_.db(), old);
  ASSERT_FALSE(id.error);
  auto read = ReadScannedFile(database_.db(), id.value);
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.value.identity.dev, 0);
  EXPECT_EQ(read.value.identity.ino, 0);
  EXPECT_EQ(read.value.identity.mtime_ns, 0);
  EXPECT_EQ(read.value.identity.size, 4);
  EXPECT_FALSE(read.value.prepared);

  // A row deleted under the upload (its task was deleted) is no file to take.
  auto missing = ReadScannedFile(database_.db(), id.value + 1);
  EXPECT_TRUE(missing.error);
}

// A folder scanned from one memory card and then replaced by another card's folder with the
// same names: every row's check fails, and a new scan takes the new files.
TEST_F(ScannedFileTest, ASwappedFolderIsNotTakenForTheScannedOne) {
  const fs::path folder = files_ / "DCIM";
  fs::create_directory(folder);
  test::WriteFile(folder / "IMG_0001.JPG", "card one, photo 1");
  test::WriteFile(folder / "IMG_0002.JPG", "card one, photo 2");
  const ScanResult first = RunScan(database_.db(), folder.string());
  ASSERT_EQ(first.outcome, ScanOutcome::kSuccess) << first.error.message();

  fs::rename(folder, files_ / "DCIM.card-one");
  fs::create_directory(folder);
  test::WriteFile(folder / "IMG_0001.JPG", "card two, photo 1");
  test::WriteFile(folder / "IMG_0002.JPG", "card two, photo 2");

  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
    auto scanned = ReadScannedFile(database_.db(), RowOf(first, name));
    ASSERT_FALSE(scanned.error);
    Error error = CheckUnchangedSinceScan((folder / name).string(), scanned.value.identity);
    ASSERT_TRUE(error) << name;
    EXPECT_NE(error.message().find("another file is under its name"), std::string::npos) << error.message();
  }

  const ScanResult second = RunScan(database_.db(), folder.string());
  ASSERT_EQ(second.outcome, ScanOutcome::kSuccess) << second.error.message();
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
    auto scanned = ReadScannedFile(database_.db(), RowOf(second, name));
    EXPECT_FALSE(CheckUnchangedSinceScan((folder / name).string(), scanned.value.identity)) << name;
  }
}

}  // namespace
