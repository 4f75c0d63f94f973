#include "model/ui_language.h"

#include "model/config.h"

namespace vexilo {

LanguageSetting UiLanguageSetting() {
  return ParseLanguageSetting(Config().GetString(kUiLanguageKey)).value_or(LanguageSetting::kAuto);
}

Language DesktopLanguage() {
  switch (UiLanguageSetting()) {
    case LanguageSetting::kZhCN: return Language::kZhCN;
    case LanguageSetting::kEn: return Language::kEn;
    case LanguageSetting::kAuto: break;
  }
  return LanguageFromLocale();
}

}  // namespace vexilo
