/*
 * Resolves the configured language setting to a concrete language: an explicit choice wins, while
 * auto, also used for a value that does not parse, leads to the locale.
 */
#include "model/ui_language.h"

#include "model/config.h"

namespace vexilo {

LanguageSetting UiLanguageSetting(const ConfigStore& config) {
  return ParseLanguageSetting(config.GetString(kUiLanguageKey)).value_or(LanguageSetting::kAuto);
}

Language DesktopLanguage(const ConfigStore& config) {
  switch (UiLanguageSetting(config)) {
    case LanguageSetting::kZhCN: return Language::kZhCN;
    case LanguageSetting::kEn: return Language::kEn;
    case LanguageSetting::kAuto: break;
  }
  return LanguageFromLocale();
}

}  // namespace vexilo
