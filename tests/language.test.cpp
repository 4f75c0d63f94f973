// Which language a caller gets: the Accept-Language of a request, the locale of the process,
// the `[ui] language` setting.
#include "base/language.h"

#include <gtest/gtest.h>

#include "support/env_var.h"

using namespace vexilo;

namespace {

// Only English and Chinese ranges compete, and other languages are passed over whatever their
// quality: "fr-FR,fr;q=0.9,en;q=0.8" gives English although en ranks last. When no usable range
// remains, the result is Chinese. A wildcard counts as neither language, so "*" alone falls back
// to Chinese while "*,en;q=0.1" gives English.
TEST(Language, AcceptLanguageTakesTheFirstEnglishOrChineseRangeByQuality) {
  const struct {
    // A quality above 1 or with four decimals drops its range instead of being clamped or rounded;
    // either of those would make "en;q=1.5" and "en;q=0.9999" English.
    const char* header;
    Language language;
  } cases[] = {
      {"", Language::kZhCN},
      {"en", Language::kEn},
      {"EN-us", Language::kEn},
      {"en-GB,en;q=0.9", Language::kEn},
      {"zh-CN,zh;q=0.9,en;q=0.8", Language::kZhCN},
      {"zh-CN", Language::kZhCN},
      {"zh", Language::kZhCN},
      {"zh-TW,en;q=0.5", Language::kZhCN},
      {"en;q=0.5,zh;q=0.8", Language::kZhCN},
      {"zh;q=0.5, en;q=0.8", Language::kEn},
      {"zh;q=0.5,en", Language::kEn},          // no q is 1
      {"en;q=0.8,zh;q=0.8", Language::kEn},    // a tie keeps the order given
      {"fr-FR,fr;q=0.9,en;q=0.8", Language::kEn},
      {"de,fr", Language::kZhCN},
      {"*", Language::kZhCN},
      {"*,en;q=0.1", Language::kEn},
      {"en;q=0,zh;q=0.1", Language::kZhCN},    // q=0: not acceptable
      {"en;q=0", Language::kZhCN},
      {"en;q=abc,zh;q=0.2", Language::kZhCN},  // a q that cannot be read drops its range
      {"en;q=1.5", Language::kZhCN},
      {"en;q=0.9999", Language::kZhCN},
      {" en ; q=0.7 ", Language::kEn},
      {"english", Language::kZhCN},            // another tag, not en
      {"zhx,en", Language::kEn},
      {";;;,,,", Language::kZhCN},
      {"\xff\xfe garbage", Language::kZhCN},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageFromAcceptLanguage(c.header), c.language) << '"' << c.header << '"';
}

// The fallback is the reverse of the header's: a locale that is not Chinese gives English.
TEST(Language, LocaleNamesAndTheOrderOfTheVariables) {
  EXPECT_EQ(LanguageFromLocaleName("zh_CN.UTF-8"), Language::kZhCN);
  EXPECT_EQ(LanguageFromLocaleName("zh_TW"), Language::kZhCN);
  EXPECT_EQ(LanguageFromLocaleName("zh"), Language::kZhCN);
  // "zhx" guards against a bare prefix test, which would take it for Chinese.
  for (const char* name : {"en_US.UTF-8", "C", "C.UTF-8", "POSIX", "de_DE", "", "zhx"}) {
    EXPECT_EQ(LanguageFromLocaleName(name), Language::kEn) << name;
  }

  // The fields stand in order of precedence, and the first non-empty one decides even against a
  // later Chinese one: LC_MESSAGES en_US.UTF-8 beats LANG zh_CN.UTF-8. Of a LANGUAGE list the
  // first entry counts, so "en:zh_CN" is English. Unlike in gettext, LANGUAGE still applies when
  // LANG is "C".
  const struct {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, Language::kEn},
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", Language::kZhCN},
      {nullptr, nullptr, nullptr, "C", Language::kEn},
      {nullptr, nullptr, "en_US.UTF-8", "zh_CN.UTF-8", Language::kEn},
      {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", Language::kZhCN},
      {"en:zh_CN", "zh_CN.UTF-8", nullptr, "zh_CN.UTF-8", Language::kEn},
      {"zh_CN:en", nullptr, nullptr, "C", Language::kZhCN},
      {"", nullptr, nullptr, "zh_CN.UTF-8", Language::kZhCN},  // empty means not set
      {nullptr, "", "", "POSIX", Language::kEn},
  };
  for (const auto& c : cases) {
    // Each row sets all four variables, so the locale of the machine running the test cannot
    // decide a result.
    test::ScopedEnv language("LANGUAGE", c.language), lc_all("LC_ALL", c.lc_all),
        lc_messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
    EXPECT_EQ(LanguageFromLocale(), c.expected) << (c.language ? c.language : "-") << ' ' << (c.lc_all ? c.lc_all : "-")
                                                << ' ' << (c.lc_messages ? c.lc_messages : "-") << ' '
                                                << (c.lang ? c.lang : "-");
  }
}

// Settings match whole names, ignoring case. "zh", "en-US" and " en" are refused here though the
// header parser accepts such forms, and a refusal is nullopt, not a default language.
TEST(Language, SettingValues) {
  EXPECT_EQ(ParseLanguageSetting("auto"), LanguageSetting::kAuto);
  EXPECT_EQ(ParseLanguageSetting("zh-CN"), LanguageSetting::kZhCN);
  EXPECT_EQ(ParseLanguageSetting("zh-cn"), LanguageSetting::kZhCN);
  EXPECT_EQ(ParseLanguageSetting("en"), LanguageSetting::kEn);
  for (const char* bad : {"", "fr", "zh", "zh_CN", "english", " en", "en-US"}) {
    EXPECT_EQ(ParseLanguageSetting(bad), std::nullopt) << bad;
  }
  // A name written out must read back as the same setting; a new enumerator has to be added to
  // this list by hand.
  for (LanguageSetting setting : {LanguageSetting::kAuto, LanguageSetting::kZhCN, LanguageSetting::kEn}) {
    EXPECT_EQ(ParseLanguageSetting(LanguageSettingName(setting)), setting);
  }
}

}  // namespace
