// Settings endpoints over loopback HTTP: the proxy and the image host table of config.toml.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/config.h"
#include "support/api_client.h"

using namespace vexilo;

namespace {

const nlohmann::json kSaved = {{"code", 200}, {"msg", "success"}, {"data", "写入配置文件成功！"}};

class ApiSettings : public ::testing::Test {
 protected:
  // What a fresh start would read from the file.
  std::string Stored(const std::string& key) const {
    ConfigStore fresh;
    Error error = fresh.Load(api.config_path().string());
    EXPECT_FALSE(error) << error.message();
    return fresh.GetString(key);
  }
  std::map<std::string, std::string> StoredTable(const std::string& key) const {
    ConfigStore fresh;
    Error error = fresh.Load(api.config_path().string());
    EXPECT_FALSE(error) << error.message();
    return fresh.GetTable(key);
  }

  test::ApiHarness api{"http_proxy = \"http://10.0.0.1:3128\"\n[api]\napi = \"http://host.test/api\"\nuid = \"old\"\n"};
};

TEST_F(ApiSettings, ReadConfGivesTheProxyOrEmpty) {
  EXPECT_EQ(api.Get("/api/get/config").Json(),
            (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", "http://10.0.0.1:3128"}}));
  test::ApiHarness bare("[api]\nuid = \"x\"\n");
  EXPECT_EQ(bare.Get("/api/get/config").Json()["data"], "");
}

TEST_F(ApiSettings, SaveConfStoresTheFirstBodyValueAndWritesTheFile) {
  struct Case {
    std::string name;
    std::function<test::ApiAnswer()> post;
    std::string proxy;
  } cases[] = {
      {"url-encoded", [&] { return api.PostForm("/api/set/config", "http_proxy=http%3A%2F%2F10.0.0.2%3A8080%2Fp"); },
       "http://10.0.0.2:8080/p"},
      {"empty value", [&] { return api.PostForm("/api/set/config", "http_proxy="); }, ""},
      {"multipart", [&] { return api.PostMultipart("/api/set/config", {{"http_proxy", "socks5://10.0.0.3:1080"}}); },
       "socks5://10.0.0.3:1080"},
      {"no field", [&] { return api.PostForm("/api/set/config", "other=1"); }, ""},
      {"repeated", [&] { return api.PostForm("/api/set/config", "http_proxy=first&http_proxy=second"); }, "first"},
      {"query only", [&] { return api.PostForm("/api/set/config?http_proxy=from-query", ""); }, ""},
      {"not a form", [&] { return api.PostForm("/api/set/config", "http_proxy=x", "text/plain"); }, ""},
      {"blanks kept", [&] { return api.PostForm("/api/set/config", "http_proxy=+a+b+"); }, " a b "},
  };
  for (const auto& c : cases) {
    auto answer = c.post();
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.Json(), kSaved) << c.name;
    EXPECT_EQ(api.Get("/api/get/config").Json()["data"], c.proxy) << c.name;
    EXPECT_EQ(Stored("http_proxy"), c.proxy) << c.name;
    EXPECT_EQ(Stored("api.api"), "http://host.test/api") << c.name;
  }
}

TEST_F(ApiSettings, GetConfGivesOneTableAsTexts) {
  struct Case {
    std::string query;
    nlohmann::json data;
  } cases[] = {
      {"?prefix=api", {{"api", "http://host.test/api"}, {"uid", "old"}}},
      {"?prefix=API", {{"api", "http://host.test/api"}, {"uid", "old"}}},
      {"", nlohmann::json::object()},
      {"?prefix=", nlohmann::json::object()},
      {"?prefix=nothing", nlohmann::json::object()},
      {"?prefix=http_proxy", nlohmann::json::object()},
      {"?prefix=api.uid", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api.Get("/api/getConf" + c.query).Json(), (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", c.data}}))
        << c.query;
  }
}

TEST_F(ApiSettings, SetConfWritesEveryBodyFieldIntoThePrefixTable) {
  auto answer = api.PostForm("/api/setConf?prefix=api&token=from-query",
                             "api=http%3A%2F%2Fimg.test%2Fapi%2Fv1&uid=0123456789abcdef0123456789abcdef&uid=second&"
                             "token=T0ken&foo=1&UID=upper");
  EXPECT_EQ(answer.Json(), kSaved);
  std::map<std::string, std::string> expected = {{"api", "http://img.test/api/v1"},
                                                 {"uid", "0123456789abcdef0123456789abcdef"},
                                                 {"token", "T0ken"},
                                                 {"foo", "1"}};
  // The capitalised UID names the same key; one of the two values wins, the repeat never does.
  auto table = StoredTable("api");
  EXPECT_TRUE(table["uid"] == "0123456789abcdef0123456789abcdef" || table["uid"] == "upper") << table["uid"];
  table["uid"] = expected["uid"];
  EXPECT_EQ(table, expected);
  EXPECT_EQ(Stored("http_proxy"), "http://10.0.0.1:3128");
  EXPECT_EQ(Stored("prefix"), "");

  auto read = api.Get("/api/getConf?prefix=api").Json()["data"];
  EXPECT_EQ(read.size(), 4u);
  EXPECT_EQ(read["token"], "T0ken");
}

TEST_F(ApiSettings, SetConfKeepsNamesAndValuesWithBlanksAndNonAsciiText) {
  auto answer = api.PostForm("/api/setConf?prefix=api",
                             "token=%E4%BB%A4%E7%89%8C+with+blanks%20&my%20key=%C3%A9t%C3%A9&quote=%22%5C%5D%0A");
  EXPECT_EQ(answer.Json(), kSaved);
  EXPECT_EQ(Stored("api.token"), "令牌 with blanks ");
  EXPECT_EQ(Stored("api.my key"), "été");
  EXPECT_EQ(Stored("api.quote"), "\"\\]\n");
  EXPECT_EQ(api.Get("/api/getConf?prefix=api").Json()["data"]["my key"], "été");
}

TEST_F(ApiSettings, InvalidUtf8NeverReachesTheFile) {
  // A file that no longer parses would stop the next start.
  for (const std::string body : {"uid=%FF%FE", "%C3=1", "token=a%C3"}) {
    auto answer = api.PostForm("/api/setConf?prefix=api", body);
    EXPECT_EQ(answer.status, 200) << body;
    EXPECT_TRUE(answer.Json().is_object()) << body;
    EXPECT_EQ(Stored("api.api"), "http://host.test/api") << body;  // Stored() fails when the file does not parse
  }
  EXPECT_EQ(api.PostForm("/api/set/config", "http_proxy=%80").status, 200);
  EXPECT_EQ(Stored("api.api"), "http://host.test/api");
  EXPECT_TRUE(api.Get("/api/getConf?prefix=api").Json().is_object());
}

TEST_F(ApiSettings, SetConfWithoutFieldsRewritesTheFileWithTheMemoryValues) {
  test::WriteFile(api.config_path(), "# changed by hand while running\n");
  for (const std::string body : {"", "&&&"}) {
    EXPECT_EQ(api.PostForm("/api/setConf?prefix=api", body).Json(), kSaved) << body;
    EXPECT_EQ(Stored("api.uid"), "old") << body;
    EXPECT_EQ(Stored("http_proxy"), "http://10.0.0.1:3128") << body;
  }
}

TEST_F(ApiSettings, AFailedWriteAnswers500AndKeepsTheValueInMemory) {
  std::string before = test::ReadFile(api.config_path());
  ASSERT_EQ(::chmod(api.config_path().c_str(), 0400), 0);
  auto answer = api.PostForm("/api/setConf?prefix=api", "uid=new");
  auto body = answer.Json();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body["code"], 500);
  EXPECT_EQ(body["msg"], "写入配置文件失败");
  EXPECT_TRUE(body["data"].is_string() && !body["data"].get<std::string>().empty()) << answer.body;
  auto proxy = api.PostForm("/api/set/config", "http_proxy=http%3A%2F%2F10.9.9.9").Json();
  EXPECT_EQ(proxy["msg"], "写入配置文件失败");

  EXPECT_EQ(test::ReadFile(api.config_path()), before);
  EXPECT_EQ(api.Get("/api/getConf?prefix=api").Json()["data"]["uid"], "new");
  EXPECT_EQ(api.Get("/api/get/config").Json()["data"], "http://10.9.9.9");
  ::chmod(api.config_path().c_str(), 0600);
}

}  // namespace
