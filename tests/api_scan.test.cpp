// The folder scan handler, called directly: answers, stored rows, limits and odd paths.
#include "api/scan_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "app.h"
#include "base/language.h"
#include "base/messages.h"
#include "pipeline/upload_settings.h"
#include "base/image_names.h"
#include "support/handler_env.h"

using namespace vexilo;

namespace {

namespace fs = std::filesystem;

const nlohmann::json kMissing = {{"code", -1000}, {"msg", "文件夹不存在！"}, {"data", ""}};
const nlohmann::json kDuplicate = {{"code", -1000}, {"msg", "该文件夹已存在！"}, {"data", ""}};
const nlohmann::json kFailed = {{"code", -1000}, {"msg", "扫描失败，具体见错误日志！"}, {"data", ""}};

class ApiScan : public ::testing::Test {
 protected:
  nlohmann::json Scan(const test::Fields& form) {
    return test::EnvelopeOf(ScanFiles(env.client(), test::PostRequest("/api/scan", form)));
  }
  nlohmann::json Scan(const std::string& path) { return Scan({{"full_path", path}}); }
  fs::path Folder(const std::string& name, const std::vector<std::string>& files = {}) const {
    fs::path folder = files_ / name;
    fs::create_directories(folder);
    for (const std::string& file : files) test::WriteFile(folder / file, "x");
    return folder;
  }
  std::string Sql(const std::string& sql) const { return env.Sql(sql); }
  std::string Rows(int64_t task) const {
    return Sql("SELECT coalesce(group_concat(full_path, '|'), '') FROM (SELECT full_path FROM vx_datas WHERE task_id = " +
               std::to_string(task) + " ORDER BY id)");
  }
  std::string Log() const { return env.Log(); }

  test::HandlerEnv env;
  test::Sandbox files_;
};

TEST_F(ApiScan, TakesImageFilesDirectlyInsideInNameOrder) {
  fs::path folder = Folder("pics", {"d.webp", "b.png", "a.JPG", "c.txt", "noext", "x.PNG.txt", "g.Jpeg", "h.bmp",
                                    "i.gif"});
  Folder("pics/e.jpg", {"inner.png"});
  test::WriteFile(folder / "f.jpg", "");
  fs::resize_file(folder / "f.jpg", 20 * 1024 * 1024);
  test::WriteFile(folder / "limit.png", "");
  fs::resize_file(folder / "limit.png", 15728640);
  test::WriteFile(folder / "over.png", "");
  fs::resize_file(folder / "over.png", 15728641);
  // A FIFO behind an image's name would stall the upload; a link is followed.
  ASSERT_EQ(::mkfifo((folder / "j.png").c_str(), 0600), 0);
  fs::create_symlink(folder / "b.png", folder / "k.png");

  auto body = Scan(folder.string());
  ASSERT_EQ(body["code"], 200) << body;
  EXPECT_EQ(body["msg"], "success");
  const auto& task = body["data"];
  EXPECT_EQ(task["path"], folder.string());
  EXPECT_EQ(task["number"], 0);
  EXPECT_EQ(task["state"], 0);
  EXPECT_GT(task["created_at"].get<int64_t>(), 0);
  EXPECT_EQ(task["created_at"], task["updated_at"]);
  int64_t id = task["id"];
  EXPECT_EQ(Sql("SELECT path FROM vx_tasks WHERE id = " + std::to_string(id)), folder.string());

  std::string f = folder.string() + "/";
  EXPECT_EQ(Rows(id), f + "a.JPG|" + f + "b.png|" + f + "d.webp|" + f + "g.Jpeg|" + f + "h.bmp|" + f + "i.gif|" + f +
                          "k.png|" + f + "limit.png");
  EXPECT_EQ(Sql("SELECT size FROM vx_datas WHERE full_path LIKE '%limit.png'"), "15728640");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas WHERE state != 0 OR created_at = 0 OR size != 1 AND full_path NOT LIKE '%limit.png'"),
            "0");

  // Each row records the file it stands for (a link: the file it leads to), and none is
  // taken for the client's own recompression yet.
  for (const char* name : {"a.JPG", "k.png", "limit.png"}) {
    struct stat info {};
    ASSERT_EQ(::stat((folder / name).c_str(), &info), 0);
    EXPECT_EQ(Sql("SELECT file_dev || ',' || file_ino || ',' || size || ',' || file_mtime_ns || ',' || prepared "
                  "FROM vx_datas WHERE full_path = '" + f + name + "'"),
              std::to_string(info.st_dev) + "," + std::to_string(info.st_ino) + "," + std::to_string(info.st_size) +
                  "," + std::to_string(info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec) + ",0")
        << name;
  }
}

TEST_F(ApiScan, AFolderMayBeScannedTwice) {
  fs::path folder = Folder("twice", {"a.png", "b.gif"});
  auto first = Scan(folder.string());
  auto second = Scan(folder.string());
  ASSERT_EQ(first["code"], 200);
  ASSERT_EQ(second["code"], 200);
  EXPECT_NE(first["data"]["id"], second["data"]["id"]);
  EXPECT_EQ(Rows(first["data"]["id"]).size(), Rows(second["data"]["id"]).size());
  EXPECT_EQ(Scan(folder.string()), kDuplicate);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "2");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), "4");
}

// Every spelling of one folder names the same folder: at most two tasks, whichever spellings
// they were typed with, and each task keeps its path as typed.
TEST_F(ApiScan, ManySpellingsOfOneFolderAreOneFolder) {
  fs::path folder = Folder("x", {"a.png"});
  Folder("a");
  fs::create_symlink(folder, files_ / "link");
  const std::string x = folder.string();
  const std::vector<std::string> spellings = {x, x + "/", x + "/.", x + "//", (files_ / "a/../x").string(),
                                              (files_ / "link").string(), (files_ / "link/").string()};
  std::vector<std::string> stored;
  for (const std::string& typed : spellings) {
    auto body = Scan(typed);
    if (body["code"] == 200) {
      stored.push_back(body["data"]["path"]);
      EXPECT_EQ(Rows(body["data"]["id"]), x + "/a.png") << typed;
    } else {
      EXPECT_EQ(body, kDuplicate) << typed;
    }
  }
  EXPECT_EQ(stored, (std::vector<std::string>{x, x + "/"}));
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "2");
  EXPECT_EQ(Sql("SELECT group_concat(real_path, '|') FROM vx_tasks"), fs::canonical(folder).string() + "|" +
                                                                          fs::canonical(folder).string());

  // Another folder is not one of them.
  EXPECT_EQ(Scan(Folder("y", {"a.png"}).string())["code"], 200);
}

// Tasks of older clients recorded no real path: they count for the path they were typed with.
TEST_F(ApiScan, TasksWithoutARealPathCountByTheirPath) {
  const std::string x = Folder("x", {"a.png"}).string();
  Sql("INSERT INTO vx_tasks (path, real_path) VALUES ('" + x + "', ''), ('" + x + "', '')");
  EXPECT_EQ(Scan(x), kDuplicate);
  auto other_spelling = Scan(x + "/");
  EXPECT_EQ(other_spelling["code"], 200) << other_spelling;
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "3");
}

// "link/.." names the parent of the link's target, not the folder that holds the link: the
// rows name the files of the folder that was listed.
TEST_F(ApiScan, RowsNameTheFolderThatWasListed) {
  fs::path target = Folder("deep/inner", {"t.png"});
  fs::path holder = Folder("holder", {"h.png"});
  Folder("deep", {"d.png"});
  fs::create_symlink(target, holder / "link");
  auto body = Scan((holder / "link/..").string());
  ASSERT_EQ(body["code"], 200) << body;
  EXPECT_EQ(body["data"]["path"], (holder / "link/..").string());
  EXPECT_EQ(Rows(body["data"]["id"]), fs::canonical(files_ / "deep").string() + "/d.png");
}

// On this system a backslash is an ordinary character of a file name: "sub\pic.jpg" is its
// own file, and "sub/pic.jpg" in a subfolder was never scanned.
TEST_F(ApiScan, BackslashesInFileNamesAreKept) {
  fs::path folder = Folder("names", {"sub\\pic.jpg", "a\\b\\c.png"});
  Folder("names/sub");
  test::WriteFile(folder / "sub" / "pic.jpg", "another file, never scanned");
  auto body = Scan(folder.string());
  ASSERT_EQ(body["code"], 200) << body;
  const std::string f = folder.string() + "/";
  EXPECT_EQ(Rows(body["data"]["id"]), f + "a\\b\\c.png|" + f + "sub\\pic.jpg");
  EXPECT_EQ(Sql("SELECT size FROM vx_datas WHERE full_path = '" + f + "sub\\pic.jpg'"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas WHERE full_path LIKE '%/sub/pic.jpg'"), "0");
  EXPECT_EQ(Log(), "");
}

TEST_F(ApiScan, ConcurrentScansOfOnePathEndWithAtMostTwoTasks) {
  fs::path folder = Folder("race", {"a.png"});
  std::vector<std::future<nlohmann::json>> scans;
  for (int i = 0; i < 8; ++i) scans.push_back(std::async(std::launch::async, [&] { return Scan(folder.string()); }));
  int succeeded = 0;
  for (auto& scan : scans) {
    auto body = scan.get();
    if (body["code"] == 200) {
      ++succeeded;
    } else {
      EXPECT_EQ(body, kDuplicate);
    }
  }
  EXPECT_EQ(succeeded, 2);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "2");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), "2");
}

TEST_F(ApiScan, PathsAreStoredAsTypedWithForwardSlashes) {
  fs::path folder = Folder("我的 图片", {"a b.PNG", "été.jpg"});
  std::string typed = folder.string();
  std::string backslashed = typed;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  struct Case {
    std::string typed;
    std::string stored;
  } cases[] = {
      {backslashed, typed},
      {typed + "//", typed + "//"},
      {typed + "/./../我的 图片", typed + "/./../我的 图片"},
  };
  for (const auto& c : cases) {
    // All three name one folder; each case starts without tasks, so none is a duplicate.
    Sql("DELETE FROM vx_tasks");
    auto body = Scan(c.typed);
    ASSERT_EQ(body["code"], 200) << c.typed << ": " << body;
    EXPECT_EQ(body["data"]["path"], c.stored);
    EXPECT_EQ(Rows(body["data"]["id"]), typed + "/a b.PNG|" + typed + "/été.jpg") << c.typed;
  }
}

TEST_F(ApiScan, AMissingFolderChangesNothing) {
  fs::path file = files_ / "plain.png";
  test::WriteFile(file, "x");
  for (const std::string& path : {std::string(), (files_ / "absent").string(), (files_ / "absent/").string(),
                                 std::string("\xff\xfe"), file.string() + "/inner",
                                 // The system would see the folder before the NUL.
                                 Folder("real").string() + std::string("\0/other", 7)}) {
    EXPECT_EQ(Scan(path), kMissing) << path;
  }
  // Without the field at all, and with only the query carrying it.
  EXPECT_EQ(Scan(test::Fields{}), kMissing);
  EXPECT_EQ(Scan(test::Fields{{"other", "1"}}), kMissing);
  EXPECT_EQ(test::EnvelopeOf(ScanFiles(
                env.client(), test::PostRequest("/api/scan", {}, {{"full_path", Folder("queried").string()}}))),
            kMissing);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "0");
  EXPECT_EQ(Log(), "");
}

TEST_F(ApiScan, AnEmptyFolderGivesATaskWithoutRows) {
  auto body = Scan(Folder("empty").string());
  ASSERT_EQ(body["code"], 200);
  EXPECT_EQ(Rows(body["data"]["id"]), "");
}

TEST_F(ApiScan, APathThatCannotBeListedIsAFailureAndLeavesNoTask) {
  fs::path file = files_ / "single.png";
  test::WriteFile(file, "x");
  std::vector<std::string> paths = {file.string()};
  if (::geteuid() != 0) {  // root reads any folder
    fs::path locked = Folder("locked", {"a.png"});
    fs::permissions(locked, fs::perms::none);
    paths.push_back(locked.string());
  }
  for (const std::string& path : paths) {
    EXPECT_EQ(Scan(path), kFailed) << path;
    EXPECT_NE(Log().find("扫描失败："), std::string::npos) << path;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), "0");
  if (paths.size() > 1) fs::permissions(paths[1], fs::perms::owner_all);
}

TEST_F(ApiScan, ARefusedImageRowLeavesNeitherTheTaskNorAnyOfItsRows) {
  fs::path folder = Folder("stored", {"a.png", "b.png", "c.png"});
  // The task and its rows go in together: when b.png is refused, the task, a.png before it and
  // c.png after it go too, and the scan is a failure.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON vx_datas WHEN NEW.full_path LIKE '%b.png' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_EQ(Scan(folder.string()), kFailed);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), "0");
  EXPECT_NE(Log().find("扫描失败："), std::string::npos) << Log();
  EXPECT_NE(Log().find("refused by test"), std::string::npos) << Log();

  // Nothing was left to count against the path: once the rows are accepted, the same folder
  // becomes a task with all three.
  Sql("DROP TRIGGER refuse");
  auto again = Scan(folder.string());
  ASSERT_EQ(again["code"], 200) << again << Log();
  std::string f = folder.string() + "/";
  EXPECT_EQ(Rows(again["data"]["id"]), f + "a.png|" + f + "b.png|" + f + "c.png");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "1");
}

TEST_F(ApiScan, StorageFailuresAreLoggedAndAnswered) {
  fs::path folder = Folder("stored", {"a.png"});
  Sql("DROP TABLE vx_tasks");
  EXPECT_EQ(Scan(folder.string()), kFailed);
  EXPECT_NE(Log().find("扫描失败："), std::string::npos) << Log();
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), "0");
}

// The window's bound scan is the same step as the route: it answers with its message, tells
// the folder job of the new rows and logs what failed.
TEST_F(ApiScan, TheWindowsScanIsTheSameStepAsTheRoutes) {
  ASSERT_FALSE(env.client().config().SetAndSave({{kPaceKey, "fast"}}));
  App app(env.client());
  const fs::path folder = Folder("window", {"a.png"});
  EXPECT_EQ(app.ScanFiles(folder.string()), "success");
  // No image host is set: the folder job, told at once, takes the row and settles it.
  EXPECT_TRUE(test::WaitFor([&] { return Sql("SELECT state FROM vx_datas") != "0"; })) << Log();
  EXPECT_EQ(app.ScanFiles((files_ / "missing").string()), Text(Msg::kFolderMissing, ProcessLanguage()));
  Sql("DROP TABLE vx_tasks");
  EXPECT_NE(app.ScanFiles(Folder("later", {"b.png"}).string()), "success");
  EXPECT_NE(Log().find("扫描失败："), std::string::npos) << Log();
}

}  // namespace

// The one list of image extensions, which the scan, the folder watch and the window's drops
// read: the extension of the last element counts, in any case.
TEST(ImageNames, TheExtensionOfTheLastElementDecidesInAnyCase) {
  for (const char* name : {"a.jpg", "a.JPEG", "/p/x.Png", "b.bmp", "c.GIF", "d.webp", "dir.d/e.jpg", ".png"}) {
    EXPECT_TRUE(HasImageExtension(name)) << name;
  }
  for (const char* name : {"a.tiff", "a.jpg.txt", "/p.jpg/readme", "png", "a.", "a.jpgx", "a.j", ""}) {
    EXPECT_FALSE(HasImageExtension(name)) << name;
  }
}
