// The installed program's data folder: which folder, and what the first and later starts leave.
#include "data_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/sandbox.h"

namespace vexilo {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would be reported as itself and not as its target. The mask 07777
// keeps the set-id and sticky bits, so comparing with 0700 also shows that none of them is set.
unsigned Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The package's share folder with the two templates.
fs::path MakeTemplates(const fs::path& dir) {
  fs::create_directories(dir);
  test::WriteFile(dir / "config.simple.toml", "http_proxy = \"\"\n");
  // Not a real database: the tests only compare bytes, so any recognisable content will do.
  test::WriteFile(dir / "vexilo_simple.db3", std::string(4096, 'd'));
  return dir;
}

TEST(DataHome, FolderFollowsTheExecutableAndTheEnvironment) {
  test::Sandbox box;
  fs::create_directories(box / "installed");
  // Only the staged folder has data/ beside the executable, and that alone separates the two kinds
  // of case below.
  fs::create_directories(box / "staged/data");
  const std::string installed = (box / "installed").string();
  const std::string staged = (box / "staged").string();
  // The variables are plain pointers so that nullptr can stand for an unset variable, apart from
  // an empty one. An empty expected folder is a success: the data beside the executable is used,
  // whatever the environment says.
  struct Case {
    const char* name;
    std::string exe_dir;
    const char* home;
    const char* xdg;
    std::optional<std::string> expected;  // nullopt: an error
  } cases[] = {
      {"XDG_DATA_HOME set", installed, "/home/u", "/srv/xdg", "/srv/xdg/vexilo-client"},
      {"XDG_DATA_HOME with a trailing slash", installed, "/home/u", "/srv/xdg/", "/srv/xdg/vexilo-client"},
      {"XDG_DATA_HOME unset", installed, "/home/u", nullptr, "/home/u/.local/share/vexilo-client"},
      {"XDG_DATA_HOME empty", installed, "/home/u", "", "/home/u/.local/share/vexilo-client"},
      {"XDG_DATA_HOME relative is ignored", installed, "/home/u", "xdg", "/home/u/.local/share/vexilo-client"},
      {"no HOME but XDG_DATA_HOME", installed, nullptr, "/srv/xdg", "/srv/xdg/vexilo-client"},
      {"no HOME", installed, nullptr, nullptr, std::nullopt},
      {"relative HOME", installed, "home/u", nullptr, std::nullopt},
      {"data/ beside the executable", staged, "/home/u", "/srv/xdg", ""},
      {"data/ beside the executable, no HOME", staged, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // The environment is passed in as arguments, so the cases need not change the variables of the
    // test process.
    Result<std::string> chosen = ChooseDataHome(c.exe_dir, c.home, c.xdg);
    if (!c.expected) {
      ASSERT_TRUE(chosen.error) << c.name;
      EXPECT_NE(chosen.error.message().find("HOME"), std::string::npos) << c.name;
      // After an error the value means nothing, so it is not looked at.
      continue;
    }
    ASSERT_FALSE(chosen.error) << c.name << ": " << chosen.error.message();
    EXPECT_EQ(chosen.value, *c.expected) << c.name;
  }
}

TEST(DataHome, FirstStartMakesOwnerOnlyFoldersAndCopiesTheTemplates) {
  test::Sandbox box;
  fs::path templates = MakeTemplates(box / "share");
  // Only home exists beforehand. Everything from .local down has to be created, which is why the
  // loop below checks the parents as well as the program's own folders.
  fs::create_directories(box / "home");
  fs::path folder = box / "home/.local/share/vexilo-client";
  ASSERT_FALSE(PrepareDataHome(folder.string(), templates.string()));

  for (const fs::path& dir : {box / "home/.local", box / "home/.local/share", folder, folder / "data",
                              folder / "data/db", folder / "logs"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  EXPECT_EQ(test::ReadFile(folder / "data/config.toml"), test::ReadFile(templates / "config.simple.toml"));
  EXPECT_EQ(test::ReadFile(folder / "data/db/vexilo.db3"), test::ReadFile(templates / "vexilo_simple.db3"));
  // The copies get owner-only permissions of their own, whatever the mode of the templates.
  EXPECT_EQ(Mode(folder / "data/config.toml"), 0600u);
  EXPECT_EQ(Mode(folder / "data/db/vexilo.db3"), 0600u);
  // Only the live files: no templates, no temporary names.
  size_t entries = 0;
  // A regular file adds 1 and a folder 0, so the total counts files at any depth.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 2u);
}

TEST(DataHome, LaterStartsLeaveTheUserFilesAlone) {
  test::Sandbox box;
  fs::path templates = MakeTemplates(box / "share");
  fs::path folder = box / "data-home";
  ASSERT_FALSE(PrepareDataHome(folder.string(), templates.string()));
  // Both files now differ from the templates, so a second copy would show in the contents.
  test::WriteFile(folder / "data/config.toml", "[api]\nuid = \"mine\"\n");
  test::WriteFile(folder / "data/db/vexilo.db3", "my rows");
  // 0750 differs from the 0700 given to new folders, so a later start that reset the mode would be
  // noticed.
  fs::permissions(folder / "data", fs::perms(0750));
  // The templates may even be gone by now: the live files are what counts.
  fs::remove_all(templates);

  // Succeeds without templates because both live files exist; a template is needed only for a file
  // that is absent.
  ASSERT_FALSE(PrepareDataHome(folder.string(), templates.string()));
  EXPECT_EQ(test::ReadFile(folder / "data/config.toml"), "[api]\nuid = \"mine\"\n");
  EXPECT_EQ(test::ReadFile(folder / "data/db/vexilo.db3"), "my rows");
  EXPECT_EQ(Mode(folder / "data"), 0750u);
}

TEST(DataHome, MissingTemplatesAreAClearErrorAndLeaveNoHalfFiles) {
  test::Sandbox box;
  fs::create_directories(box / "share");
  fs::path folder = box / "data-home";
  Error error = PrepareDataHome(folder.string(), (box / "share").string());
  ASSERT_TRUE(error);
  // Both templates are absent, yet the error names the database: it is handled before the
  // settings.
  EXPECT_NE(error.message().find((box / "share/vexilo_simple.db3").string() + " is missing"), std::string::npos)
      << error.message();
  EXPECT_FALSE(fs::exists(folder / "data/db/vexilo.db3"));

  // With only the database template, the settings template is the one named.
  test::WriteFile(box / "share/vexilo_simple.db3", "db");
  error = PrepareDataHome(folder.string(), (box / "share").string());
  ASSERT_TRUE(error);
  EXPECT_NE(error.message().find("config.simple.toml is missing"), std::string::npos) << error.message();
  EXPECT_FALSE(fs::exists(folder / "data/config.toml"));
  // The database was copied before the settings failed, so data/ holds just db/, with no partial
  // or temporary settings file next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "data"), fs::directory_iterator()), 1);  // db/

  // Once the package is whole again, the next start completes the folder.
  MakeTemplates(box / "share");
  ASSERT_FALSE(PrepareDataHome(folder.string(), (box / "share").string()));
  // MakeTemplates has replaced the database template with 4096 bytes, but the live file still
  // holds "db" from the failed start. A retry fills in what is absent and leaves alone what is
  // already there.
  EXPECT_EQ(test::ReadFile(folder / "data/db/vexilo.db3"), "db");
  EXPECT_TRUE(fs::exists(folder / "data/config.toml"));
}

TEST(DataHome, AFileInTheWayIsAClearError) {
  test::Sandbox box;
  fs::path templates = MakeTemplates(box / "share");
  fs::create_directories(box / "home");
  // A regular file stands where a folder has to be made, so no folder below it can be created. The
  // error must name that path, and the file must survive untouched.
  test::WriteFile(box / "home/.local", "not a folder");
  Error error = PrepareDataHome((box / "home/.local/share/vexilo-client").string(), templates.string());
  ASSERT_TRUE(error);
  EXPECT_NE(error.message().find((box / "home/.local").string()), std::string::npos) << error.message();
  EXPECT_EQ(test::ReadFile(box / "home/.local"), "not a folder");
}

}  // namespace
}  // namespace vexilo
