// The API's messages in the caller's language: English when Accept-Language prefers it, and
// otherwise the texts every caller has always had. And the `[ui] language` setting.
#include <gtest/gtest.h>

#include <functional>

#include "api/history_handlers.h"
#include "api/scan_handler.h"
#include "api/setting_handlers.h"
#include "api/task_export.h"
#include "api/task_handlers.h"
#include "api/upload_handlers.h"
#include "model/config.h"
#include "model/ui_language.h"
#include "support/env_var.h"
#include "support/handler_env.h"

using namespace vexilo;

namespace {

// The message tests send one failing request to a handler without a language header and then with
// several, and compare the answers. The setting tests save ui.language through SetConf and read it
// back both through GetConf and from the file itself, then check how the setting and the locale
// variables together decide the desktop language. WithLanguage works on its own copy of the
// request, so one request can be reused under many headers; a null language adds no header at all.
HttpRequest WithLanguage(HttpRequest request, const char* accept_language) {
  if (accept_language != nullptr) request.headers.emplace("accept-language", accept_language);
  return request;
}

// A request its handler refuses, with the message expected in each language. The name only labels
// a failure.
struct BadRequest {
  const char* name;
  HttpResponse (*handler)(Client&, const HttpRequest&);
  HttpRequest request;
  nlohmann::json zh;  // the answer's msg without Accept-Language, as always
  nlohmann::json en;  // with Accept-Language: en
};

TEST(ApiLanguage, TheSameBadRequestIsAnsweredInTheCallersLanguage) {
  test::HandlerEnv env;
  const BadRequest cases[] = {
      {"watch", TaskWatch, test::PostRequest("/api/task/watch", {{"task_id", "1"}, {"on", "2"}}),
       "参数 on 只能是 1 或 0！", "The parameter on must be 1 or 0."},
      {"export of no task", TaskExport, test::GetRequest("/api/task/export", {{"task_id", "999"}, {"format", "csv"}}),
       "任务不存在！", "The task does not exist."},
      {"scan", ScanFiles, test::PostRequest("/api/scan", {{"full_path", "/no/such/folder/here"}}), "文件夹不存在！",
       "The folder does not exist."},
      {"history", HistoryList, test::GetRequest("/api/history", {{"limit", "0"}}), "limit 应为 1 到 200 的整数！",
       "limit must be a whole number from 1 to 200."},
      {"history dates", HistoryList, test::GetRequest("/api/history", {{"from", "2026-13-01"}}),
       "日期应为 YYYY-MM-DD！", "Dates must be YYYY-MM-DD."},
      {"upload format", UploadImages, test::PostRequest("/api/upload", {{"format", "png"}, {"path", "/x.png"}}),
       "未知的链接格式：png（可用 url、markdown、html、bbcode、custom）",
       "Unknown link format: png (use url, markdown, html, bbcode or custom)"},
      {"settings", SetConf, test::PostRequest("/api/setConf", {{"language", "fr"}}, {{"prefix", "ui"}}),
       "界面语言只能是 auto、zh-CN 或 en，不能是“fr”！",
       "The interface language must be auto, zh-CN or en, not \"fr\"."},
  };
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer without the header is the baseline that the other languages are measured against.
    const nlohmann::json plain = test::EnvelopeOf(c.handler(env.client(), c.request));
    EXPECT_EQ(plain["msg"], c.zh);
    EXPECT_NE(plain["code"], 200);
    // Chinese or any other language asked for: the same bytes as without the header.
    for (const char* other : {"zh-CN", "zh-CN,zh;q=0.9,en;q=0.8", "de-DE", "*", "en;q=0"}) {
      // The whole envelope is compared, not only msg, so a changed code or an added key would show
      // as well. In "zh-CN,zh;q=0.9,en;q=0.8" English ranks below Chinese, and "en;q=0" rules it
      // out.
      EXPECT_EQ(test::EnvelopeOf(c.handler(env.client(), WithLanguage(c.request, other))).dump(), plain.dump())
          << other;
    }
    // A regional form such as en-GB counts as English. "fr,en;q=0.5" also gets English: there are
    // no French texts, and English is the one named next.
    for (const char* english : {"en", "en-GB,en;q=0.9", "fr,en;q=0.5"}) {
      const nlohmann::json answer = test::EnvelopeOf(c.handler(env.client(), WithLanguage(c.request, english)));
      EXPECT_EQ(answer["msg"], c.en) << english;
      // The language changes the text, never the code.
      EXPECT_EQ(answer["code"], plain["code"]);
    }
  }
}

TEST(ApiLanguage, AnOutsideReasonFollowsATranslatedLeadIn) {
  test::HandlerEnv env;
  // Two fields of the same name make two images, each failing for a reason of its own: the first
  // path is relative, the second names no file.
  const HttpRequest request = test::PostRequest("/api/upload", {{"path", "relative.png"}, {"path", "/no/such.png"}});
  const nlohmann::json zh = test::EnvelopeOf(UploadImages(env.client(), request));
  const nlohmann::json en = test::EnvelopeOf(UploadImages(env.client(), WithLanguage(request, "en")));
  EXPECT_EQ(zh["msg"], "2 张图片上传失败");
  EXPECT_EQ(en["msg"], "Images not uploaded: 2");
  // The items follow the order of the path fields, so index 0 is the relative path.
  EXPECT_EQ(zh["data"][0]["error"], "不是绝对路径");
  EXPECT_EQ(en["data"][0]["error"], "Not an absolute path");
  EXPECT_EQ(en["data"][1]["error"], "The file does not exist");
}

// Three views of one setting: Set writes it through the API, Get reads it from the running client,
// and Stored reads what reached the file.
class UiLanguage : public ::testing::Test {
 protected:
  nlohmann::json Get() {
    return test::EnvelopeOf(GetConf(env.client(), test::GetRequest("/api/getConf", {{"prefix", "ui"}})));
  }
  nlohmann::json Set(const std::string& value, const char* accept_language = nullptr) {
    return test::EnvelopeOf(SetConf(
        env.client(),
        WithLanguage(test::PostRequest("/api/setConf", {{"language", value}}, {{"prefix", "ui"}}), accept_language)));
  }
  // A new store loads the file from disk, so a value kept only in the client's memory would not be
  // seen here.
  std::string Stored() const {
    ConfigStore fresh;
    EXPECT_FALSE(fresh.Load(env.config_path().string()));
    return fresh.GetString("ui.language");
  }
  // The file starts without a [ui] section, which lets the first Get show the default. The uid is
  // there to check that saving the language keeps the other settings.
  test::HandlerEnv env{"[api]\nuid = \"u\"\n"};
};

TEST_F(UiLanguage, KnownValuesAreSavedAndUnknownOnesRefusedWithNothingChanged) {
  EXPECT_EQ(Get()["data"], (nlohmann::json{{"language", "auto"}}));
  for (const char* value : {"en", "zh-CN", "auto"}) {
    EXPECT_EQ(Set(value)["code"], 200) << value;
    EXPECT_EQ(Stored(), value);
    EXPECT_EQ(Get()["data"]["language"], value);
  }
  // Case is ignored on input, but the known spelling is what gets stored.
  EXPECT_EQ(Set("ZH-cn")["code"], 200);
  EXPECT_EQ(Stored(), "zh-CN");
  // A value other than the default is stored first; otherwise a refusal that reset the setting to
  // auto would go unnoticed.
  ASSERT_EQ(Set("en")["code"], 200);
  // The setting takes its three names only: en-US is refused here, although a regional form is
  // accepted in the header.
  for (const char* bad : {"fr", "", "zh", "en-US", "English"}) {
    EXPECT_EQ(Set(bad)["code"], 500) << bad;
    EXPECT_EQ(Set(bad, "en")["code"], 500) << bad;
    EXPECT_EQ(Stored(), "en") << bad;
    EXPECT_EQ(Get()["data"]["language"], "en") << bad;
  }
  EXPECT_EQ(Stored(), "en");
  EXPECT_EQ(env.client().config().GetString("api.uid"), "u");
}

TEST_F(UiLanguage, AnUnknownValueInTheFileIsAuto) {
  // An unknown value, an empty one, a missing key and an empty file must all read as auto, without
  // an error.
  for (const char* file : {"[ui]\nlanguage = \"klingon\"\n", "[ui]\nlanguage = \"\"\n", "[ui]\nother = \"x\"\n", ""}) {
    test::HandlerEnv other(file);
    EXPECT_EQ(UiLanguageSetting(other.client().config()), LanguageSetting::kAuto) << file;
    EXPECT_EQ(test::EnvelopeOf(
                  GetConf(other.client(), test::GetRequest("/api/getConf", {{"prefix", "ui"}})))["data"]["language"],
              "auto")
        << file;
    // Under auto the locale decides. LANGUAGE, LC_ALL and LC_MESSAGES rank before LANG, so values
    // from the machine running the test would win if they were left set.
    test::ScopedEnv language("LANGUAGE", nullptr), lc_all("LC_ALL", nullptr), lc_messages("LC_MESSAGES", nullptr),
        lang("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(DesktopLanguage(other.client().config()), Language::kZhCN) << file;
  }
  test::HandlerEnv english("[ui]\nlanguage = \"en\"\n");
  // The locale says Chinese and the file says English: an explicit setting wins.
  test::ScopedEnv lang("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(DesktopLanguage(english.client().config()), Language::kEn);
}

}  // namespace
