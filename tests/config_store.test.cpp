// The TOML configuration store: keys, tables, saving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "model/config.h"
#include "support/sandbox.h"

using namespace vexilo;

namespace {

// Names are matched without case and tables come back with lower-case keys, so UID is found as
// api.UID and listed as uid. Numbers and booleans are turned into text: 8080 becomes "8080".
TEST(ConfigStore, KeysIgnoreCaseAndTablesReadAsText) {
  ConfigStore store;
  ASSERT_FALSE(store.LoadString(R"(
HTTP_Proxy = "http://127.0.0.1:1080"
[API]
Api = "http://host/upload"
UID = "abc"
port = 8080
enabled = true
)"));
  EXPECT_EQ(store.GetString("http_proxy"), "http://127.0.0.1:1080");
  EXPECT_EQ(store.GetString("api.UID"), "abc");
  EXPECT_EQ(store.GetString("missing"), "");
  EXPECT_EQ(store.GetString("api.missing"), "");
  auto table = store.GetTable("Api");
  EXPECT_EQ(table, (std::map<std::string, std::string>{
                       {"api", "http://host/upload"}, {"uid", "abc"}, {"port", "8080"}, {"enabled", "true"}}));
  // A key that holds a plain value is not a table, and it gives an empty map just as an unknown or
  // empty name does.
  EXPECT_TRUE(store.GetTable("http_proxy").empty());
  EXPECT_TRUE(store.GetTable("nothing").empty());
  EXPECT_TRUE(store.GetTable("").empty());
}

TEST(ConfigStore, InvalidTomlIsRefusedAndKeepsContent) {
  ConfigStore store;
  ASSERT_FALSE(store.LoadString("a = \"1\""));
  // The failed parse must not clear what was loaded before it, so a broken file cannot wipe
  // settings in use.
  Error error = store.LoadString("a = ");
  EXPECT_TRUE(error);
  EXPECT_FALSE(error.message().empty());
  EXPECT_EQ(store.GetString("a"), "1");
}

TEST(ConfigStore, TablesNestedHundredsDeepFailToLoadWithAReason) {
  std::string header = "[t", dotted = "t", inline_tables = "x = ", closing;
  // One t is already in place, so 99 passes give a header and a dotted key of 100 parts, and 99
  // inline tables inside each other. Each text is valid TOML apart from its depth.
  for (int i = 1; i < 100; ++i) {
    header += ".t";
    dotted += ".t";
    inline_tables += "{ t = ";
    closing += " }";
  }
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"table header", header + "]\nx = 1\n"},
      {"dotted key", dotted + " = 1\n"},
      {"inline tables", inline_tables + "1" + closing + "\n"},
  };
  test::Sandbox sandbox;
  const auto path = (sandbox / "config.toml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(path, c.text);
    ConfigStore store;
    ASSERT_FALSE(store.LoadString("kept = \"yes\""));
    Error error = store.Load(path);
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find("nested deeper than"), std::string::npos) << error.message();
    EXPECT_EQ(store.GetString("kept"), "yes");
  }
}

TEST(ConfigStore, SaveRoundTripsAnyStringWithOwnerOnlyMode) {
  test::Sandbox sandbox;
  auto path = (sandbox / "config.toml").string();
  test::WriteFile(path, "# comment\n[api]\nuid = \"1\"\n");
  ConfigStore store;
  ASSERT_FALSE(store.Load(path));
  // Values that need escaping or could be trimmed: quotes, backslashes, line breaks, tabs,
  // non-ASCII text, an empty string and a trailing space.
  const std::string values[] = {"quote\"s", "back\\slash", "line\nfeed\r\n", "中文 Ünïcode", "'single'", "",
                                "tab\there", "trailing space "};
  std::map<std::string, std::string> set;
  for (size_t i = 0; i < std::size(values); ++i) set["api.v" + std::to_string(i)] = values[i];
  set["Api.Token"] = "t";
  ASSERT_FALSE(store.SetAndSave(set));

  // A second store reads the file, so the values checked are the saved ones and not those the
  // first store holds in memory.
  ConfigStore reloaded;
  ASSERT_FALSE(reloaded.Load(path)) << test::ReadFile(path);
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(reloaded.GetString("api.v" + std::to_string(i)), values[i]);
  // This key was in the file but not in the saved set, so a save merges into the settings instead
  // of replacing them.
  EXPECT_EQ(reloaded.GetString("api.uid"), "1");
  EXPECT_NE(test::ReadFile(path).find("token"), std::string::npos);  // written in lower case
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The file holds the token, so only its owner may read it. The mask drops the file type bits
  // from st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path()), {}), 1);
}

TEST(ConfigStore, ReadOnlyFileOrFolderFailsTheSaveButKeepsMemory) {
  // Both cases matter: a read-only file in a writable folder can still be replaced by a rename,
  // and a read-only folder allows no new file beside a writable one.
  for (bool folder : {false, true}) {
    test::Sandbox sandbox;
    auto path = (sandbox / "config.toml").string();
    test::WriteFile(path, "http_proxy = \"\"\n");
    ConfigStore store;
    ASSERT_FALSE(store.Load(path));
    ::chmod(folder ? sandbox.path().c_str() : path.c_str(), folder ? 0555 : 0444);
    Error error = store.SetAndSave({{"http_proxy", "http://1.2.3.4:5"}});
    EXPECT_TRUE(error) << (folder ? "folder" : "file");
    // The new value applies in memory although the save failed, while the file keeps its old text.
    EXPECT_EQ(store.GetString("http_proxy"), "http://1.2.3.4:5");
    EXPECT_EQ(test::ReadFile(path), "http_proxy = \"\"\n");
    ::chmod(sandbox.path().c_str(), 0755);
  }
}

TEST(ConfigStore, ConcurrentSetsAndSavesStayConsistent) {
  test::Sandbox sandbox;
  auto path = (sandbox / "config.toml").string();
  test::WriteFile(path, "");
  ConfigStore store;
  ASSERT_FALSE(store.Load(path));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is captured by value, since it changes while the threads run. Each
    // thread writes only its own key, so its last value, 49, is known in advance.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(store.SetAndSave({{"api.k" + std::to_string(t), std::to_string(i)}}));
        store.GetTable("api");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ConfigStore reloaded;
  ASSERT_FALSE(reloaded.Load(path));
  // A save that wrote an older state over a newer one would lose a key or leave a number below 49
  // here.
  EXPECT_EQ(reloaded.GetTable("api").size(), 8u);
  EXPECT_EQ(reloaded.GetString("api.k3"), "49");
}

}  // namespace
