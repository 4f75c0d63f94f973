// The settings handlers, called directly: the proxy and the image host table of config.toml.
#include "api/setting_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/config.h"
#include "support/handler_env.h"

using namespace vexilo;

namespace {

// Complete envelope that SaveConf and SetConf give after a successful write. Tests compare the
// whole object, so an extra or missing field fails too.
const nlohmann::json kSaved = {{"code", 200}, {"msg", "success"}, {"data", "写入配置文件成功！"}};

// GoogleTest builds a new fixture for each test, so each one starts from its own environment and
// seed file. Handlers run against env.client(), while Stored and StoredTable load the file into a
// separate ConfigStore. Comparing the two shows whether a change reached memory, disk or both.
class ApiSettings : public ::testing::Test {
 protected:
  // What a fresh start would read from the file.
  std::string Stored(const std::string& key) const {
    ConfigStore fresh;
    Error error = fresh.Load(env.config_path().string());
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. After a failed load
    // the test is marked failed and the lookup still runs.
    EXPECT_FALSE(error) << error.message();
    return fresh.GetString(key);
  }
  std::map<std::string, std::string> StoredTable(const std::string& key) const {
    ConfigStore fresh;
    Error error = fresh.Load(env.config_path().string());
    EXPECT_FALSE(error) << error.message();
    return fresh.GetTable(key);
  }

  nlohmann::json Proxy() { return test::EnvelopeOf(ReadConf(env.client(), test::GetRequest("/api/get/config"))); }
  nlohmann::json SaveProxy(const test::Fields& form, const test::Fields& query = {}) {
    return test::EnvelopeOf(SaveConf(env.client(), test::PostRequest("/api/set/config", form, query)));
  }
  nlohmann::json Table(const test::Fields& query) {
    return test::EnvelopeOf(GetConf(env.client(), test::GetRequest("/api/getConf", query)));
  }
  // The table name travels in the query and the values in the body. Passing another query replaces
  // the default prefix altogether.
  nlohmann::json SetTable(const test::Fields& form, const test::Fields& query = {{"prefix", "api"}}) {
    return test::EnvelopeOf(SetConf(env.client(), test::PostRequest("/api/setConf", form, query)));
  }

  // http_proxy has to stand above the [api] header, because TOML puts keys that follow a header
  // into that table.
  test::HandlerEnv env{"http_proxy = \"http://10.0.0.1:3128\"\n[api]\napi = \"http://host.test/api\"\nuid = \"old\"\n"};
};

TEST_F(ApiSettings, ReadConfGivesTheProxyOrEmpty) {
  EXPECT_EQ(Proxy(), (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", "http://10.0.0.1:3128"}}));
  test::HandlerEnv bare("[api]\nuid = \"x\"\n");
  EXPECT_EQ(test::EnvelopeOf(ReadConf(bare.client(), test::GetRequest("/api/get/config")))["data"], "");
}

TEST_F(ApiSettings, SaveConfStoresTheFirstBodyValueAndWritesTheFile) {
  struct Case {
    std::string name;
    test::Fields form;
    test::Fields query;
    std::string proxy;
  } cases[] = {
      {"a value", {{"http_proxy", "http://10.0.0.2:8080/p"}}, {}, "http://10.0.0.2:8080/p"},
      {"empty value", {{"http_proxy", ""}}, {}, ""},
      {"socks", {{"http_proxy", "socks5://10.0.0.3:1080"}}, {}, "socks5://10.0.0.3:1080"},
      {"no field", {{"other", "1"}}, {}, ""},
      {"repeated", {{"http_proxy", "first"}, {"http_proxy", "second"}}, {}, "first"},
      {"query only", {}, {{"http_proxy", "from-query"}}, ""},
      {"blanks kept", {{"http_proxy", " a b "}}, {}, " a b "},
  };
  // The cases share one environment, so each starts from the proxy the previous one saved. "no
  // field" follows the socks address and still expects "", which shows that a missing field clears
  // the proxy instead of keeping it.
  for (const auto& c : cases) {
    EXPECT_EQ(SaveProxy(c.form, c.query), kSaved) << c.name;
    EXPECT_EQ(Proxy()["data"], c.proxy) << c.name;
    EXPECT_EQ(Stored("http_proxy"), c.proxy) << c.name;
    // Saving the proxy rewrites the file, and the other table must survive that.
    EXPECT_EQ(Stored("api.api"), "http://host.test/api") << c.name;
  }
}

TEST_F(ApiSettings, GetConfGivesOneTableAsTexts) {
  // The prefix matches without regard to case. A missing prefix, an unknown one, a plain value
  // such as http_proxy and a path to a single key such as api.uid all give an empty object, not an
  // error.
  struct Case {
    test::Fields query;
    nlohmann::json data;
  } cases[] = {
      {{{"prefix", "api"}}, {{"api", "http://host.test/api"}, {"uid", "old"}}},
      {{{"prefix", "API"}}, {{"api", "http://host.test/api"}, {"uid", "old"}}},
      {{}, nlohmann::json::object()},
      {{{"prefix", ""}}, nlohmann::json::object()},
      {{{"prefix", "nothing"}}, nlohmann::json::object()},
      {{{"prefix", "http_proxy"}}, nlohmann::json::object()},
      {{{"prefix", "api.uid"}}, nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    const std::string shown = c.query.empty() ? "(none)" : c.query[0].second;
    EXPECT_EQ(Table(c.query), (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", c.data}})) << shown;
  }
}

TEST_F(ApiSettings, SetConfWritesEveryBodyFieldIntoThePrefixTable) {
  auto answer = SetTable({{"api", "http://img.test/api/v1"},
                          {"uid", "0123456789abcdef0123456789abcdef"},
                          {"uid", "second"},
                          {"token", "T0ken"},
                          {"foo", "1"},
                          {"UID", "upper"}},
                         {{"prefix", "api"}, {"token", "from-query"}});
  EXPECT_EQ(answer, kSaved);
  std::map<std::string, std::string> expected = {{"api", "http://img.test/api/v1"},
                                                 {"uid", "0123456789abcdef0123456789abcdef"},
                                                 {"token", "T0ken"},
                                                 {"foo", "1"}};
  // The capitalised UID names the same key; one of the two values wins, the repeat never does.
  auto table = StoredTable("api");
  EXPECT_TRUE(table["uid"] == "0123456789abcdef0123456789abcdef" || table["uid"] == "upper") << table["uid"];
  // Both winners were accepted above, so uid is levelled here and the remaining keys can be
  // compared exactly.
  table["uid"] = expected["uid"];
  EXPECT_EQ(table, expected);
  EXPECT_EQ(Stored("http_proxy"), "http://10.0.0.1:3128");
  // The prefix only selects the table and must not be saved as a setting itself.
  EXPECT_EQ(Stored("prefix"), "");

  auto read = Table({{"prefix", "api"}})["data"];
  // Six body fields leave four keys: the repeated uid is dropped and UID falls together with uid.
  EXPECT_EQ(read.size(), 4u);
  EXPECT_EQ(read["token"], "T0ken");
}

TEST_F(ApiSettings, SetConfKeepsNamesAndValuesWithBlanksAndNonAsciiText) {
  // A quote, backslash or newline written raw would break a basic TOML string, and a key with a
  // blank has to be quoted. Reading them back unchanged proves the escaping.
  EXPECT_EQ(SetTable({{"token", "令牌 with blanks "}, {"my key", "été"}, {"quote", "\"\\]\n"}}), kSaved);
  EXPECT_EQ(Stored("api.token"), "令牌 with blanks ");
  EXPECT_EQ(Stored("api.my key"), "été");
  EXPECT_EQ(Stored("api.quote"), "\"\\]\n");
  EXPECT_EQ(Table({{"prefix", "api"}})["data"]["my key"], "été");
}

TEST_F(ApiSettings, InvalidUtf8NeverReachesTheFile) {
  // A file that no longer parses would stop the next start.
  const test::Fields forms[] = {{{"uid", "\xFF\xFE"}}, {{"\xC3", "1"}}, {{"token", "a\xC3"}}};
  for (const auto& form : forms) {
    const std::string shown = form[0].first + "=" + form[0].second;
    // Only the envelope's shape is checked, so the test does not settle how the handler answers
    // such input. What counts is that the file still loads.
    EXPECT_TRUE(SetTable(form).is_object()) << shown;
    EXPECT_EQ(Stored("api.api"), "http://host.test/api") << shown;  // Stored() fails when the file does not parse
  }
  EXPECT_TRUE(SaveProxy({{"http_proxy", "\x80"}}).is_object());
  EXPECT_EQ(Stored("api.api"), "http://host.test/api");
  EXPECT_TRUE(Table({{"prefix", "api"}}).is_object());
}

TEST_F(ApiSettings, SetConfWithoutFieldsRewritesTheFileWithTheMemoryValues) {
  // The file now holds nothing but a comment, so the values found below can only come from memory.
  test::WriteFile(env.config_path(), "# changed by hand while running\n");
  EXPECT_EQ(SetTable({}), kSaved);
  EXPECT_EQ(Stored("api.uid"), "old");
  EXPECT_EQ(Stored("http_proxy"), "http://10.0.0.1:3128");
}

TEST_F(ApiSettings, KeysNestedDeeperThanEightPartsChangeNothing) {
  // Tables nested without bound would be saved, and the next start could not load them.
  std::string deepest;
  // Builds k0.k1.k2 and so on, with a dot before every part but the first.
  for (int i = 0; i < 50000; ++i) deepest += (i ? ".k" : "k") + std::to_string(i);
  const std::string before = test::ReadFile(env.config_path());
  // The prefix counts towards the limit: api plus a to h makes nine parts and is refused, api plus
  // a to g makes eight and is saved.
  struct Case {
    const char* name;
    std::string field;  // below the prefix "api", which is the first part
  } cases[] = {{"nine parts", "a.b.c.d.e.f.g.h"}, {"50,000 parts", deepest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid uid travels with the deep key and must be dropped with it, since the request is
    // applied whole or not at all.
    auto body = SetTable({{"uid", "changed"}, {c.field, "x"}});
    EXPECT_EQ(body["code"], 500);
    EXPECT_EQ(body["msg"], "写入配置文件失败");
    EXPECT_EQ(test::ReadFile(env.config_path()), before);
    EXPECT_EQ(Stored("api.uid"), "old");
    // Memory must be unchanged as well, unlike after a failed write, where the new value stays.
    EXPECT_EQ(Table({{"prefix", "api"}})["data"]["uid"], "old");
  }
  // Eight parts are still a key.
  EXPECT_EQ(SetTable({{"a.b.c.d.e.f.g", "deep"}}), kSaved);
  EXPECT_EQ(Stored("api.a.b.c.d.e.f.g"), "deep");
}

TEST_F(ApiSettings, AFailedWriteAnswers500AndKeepsTheValueInMemory) {
  std::string before = test::ReadFile(env.config_path());
  // The read-only mode makes the write fail, provided the test runs as an ordinary user, since
  // root ignores the permission bits. It also relies on the file being opened in place: replacing
  // it by a rename would not be stopped by this mode.
  ASSERT_EQ(::chmod(env.config_path().c_str(), 0400), 0);
  auto body = SetTable({{"uid", "new"}});
  EXPECT_EQ(body["code"], 500);
  EXPECT_EQ(body["msg"], "写入配置文件失败");
  EXPECT_TRUE(body["data"].is_string() && !body["data"].get<std::string>().empty()) << body;
  EXPECT_EQ(SaveProxy({{"http_proxy", "http://10.9.9.9"}})["msg"], "写入配置文件失败");

  EXPECT_EQ(test::ReadFile(env.config_path()), before);
  EXPECT_EQ(Table({{"prefix", "api"}})["data"]["uid"], "new");
  EXPECT_EQ(Proxy()["data"], "http://10.9.9.9");
  ::chmod(env.config_path().c_str(), 0600);
}

TEST_F(ApiSettings, KeepLocationTakesOnlyTrueOrFalse) {
  const test::Fields upload = {{"prefix", "upload"}};
  // "false" comes last on purpose: it is the value the refused requests below must leave in place.
  for (const char* value : {"true", "false"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(SetTable({{"keep_location", value}}, upload), kSaved);
    EXPECT_EQ(Stored("upload.keep_location"), value);
  }
  const std::string before = test::ReadFile(env.config_path());
  for (const char* value : {"", "yes", "TRUE", "1"}) {
    SCOPED_TRACE(value);
    // The harmless second field shows that one bad value refuses the whole request. The exact
    // table comparison below would reveal "other" if it had been kept in memory.
    auto body = SetTable({{"keep_location", value}, {"other", "x"}}, upload);
    EXPECT_EQ(body["code"], 500);
    EXPECT_EQ(body["msg"], "写入配置文件失败");
    EXPECT_EQ(test::ReadFile(env.config_path()), before);
    EXPECT_EQ(Table(upload)["data"], (nlohmann::json{{"keep_location", "false"}}));
  }
}

}  // namespace
