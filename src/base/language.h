#pragma once

#include <optional>
#include <string_view>

namespace vexilo {

// The two languages the client speaks. Chinese is what every caller got before English was
// added, and what a caller that does not ask for English still gets.
enum class Language { kZhCN, kEn };

// "zh-CN" or "en": the tag the window hands to its page.
const char* LanguageTag(Language language);

// The language an Accept-Language value asks for: of its ranges with q above 0, highest q
// first (ties in order), the first that is en or en-* gives English and the first that is zh
// or zh-* Chinese. No header, "*", other languages only or a value that cannot be read give
// Chinese.
Language LanguageFromAcceptLanguage(std::string_view header);

// The language of one locale name ("zh_CN.UTF-8", "en_US", "C"): any zh is Chinese, every
// other name English.
Language LanguageFromLocaleName(std::string_view name);

// The process's locale as the environment gives it: the first set of LANGUAGE (its first
// entry), LC_ALL, LC_MESSAGES and LANG decides; none set is English.
Language LanguageFromLocale();

// The `[ui] language` setting: "auto" follows the system, "zh-CN" and "en" fix the language.
// Returns nothing for any other value; case is ignored.
enum class LanguageSetting { kAuto, kZhCN, kEn };
std::optional<LanguageSetting> ParseLanguageSetting(std::string_view value);
const char* LanguageSettingName(LanguageSetting setting);

// The language of the texts the process writes by itself (start-up lines, the window, the
// upload command): set once at start-up from the locale and the setting; Chinese until then.
Language ProcessLanguage();
void SetProcessLanguage(Language language);

}  // namespace vexilo
