#pragma once

#include "base/language.h"

namespace vexilo {

class ConfigStore;

inline constexpr const char* kUiLanguageKey = "ui.language";

// The `[ui] language` setting; a missing or unknown value is auto.
LanguageSetting UiLanguageSetting(const ConfigStore& config);

// The language of the desktop's texts: the setting, or with auto the process's locale.
Language DesktopLanguage(const ConfigStore& config);

}  // namespace vexilo
