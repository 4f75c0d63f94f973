#pragma once

#include "base/language.h"

namespace vexilo {

inline constexpr const char* kUiLanguageKey = "ui.language";

// The `[ui] language` setting; a missing or unknown value is auto.
LanguageSetting UiLanguageSetting();

// The language of the desktop's texts: the setting, or with auto the process's locale.
Language DesktopLanguage();

}  // namespace vexilo
