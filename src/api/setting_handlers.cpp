#include "api/setting_handlers.h"

#include "pipeline/client.h"
#include "base/messages.h"
#include "base/text.h"
#include "pipeline/upload_settings.h"
#include "model/config.h"
#include "model/ui_language.h"
#include "pipeline/compress_mode.h"

namespace vexilo {
namespace {

HttpResponse SaveAnswer(const Error& error, Language language) {
  if (error) return Envelope(500, Text(Msg::kConfigSaveFailed, language), error.message());
  return Envelope(200, "success", Text(Msg::kConfigSaved, language));
}

}  // namespace

HttpResponse ReadConf(Client& client, const HttpRequest&) {
  return Envelope(200, "success", client.config().GetString("http_proxy"));
}

HttpResponse SaveConf(Client& client, const HttpRequest& request) {
  return SaveAnswer(client.config().SetAndSave({{"http_proxy", request.Form("http_proxy")}}), request.language());
}

HttpResponse GetConf(Client& client, const HttpRequest& request) {
  nlohmann::json table = nlohmann::json::object();
  std::string prefix = request.Query("prefix");
  if (!prefix.empty()) {
    for (const auto& [key, value] : client.config().GetTable(prefix)) table[key] = value;
  }
  // The interface language is always there, and one of the values it takes.
  if (AsciiLower(prefix) == "ui") table["language"] = LanguageSettingName(UiLanguageSetting(client.config()));
  return Envelope(200, "success", table);
}

HttpResponse SetConf(Client& client, const HttpRequest& request) {
  std::string prefix = request.Query("prefix");
  std::map<std::string, std::string> values;
  // Only body fields are stored; a repeated field keeps its first value.
  for (const auto& [name, value] : request.form) values.emplace(prefix + "." + name, value);
  // The folder job knows three compression modes; any other text is refused before anything
  // is set, so the setting the job reads always names one of them.
  for (const auto& [key, value] : values) {
    if (AsciiLower(key) == kCompressModeKey && !ParseCompressMode(value)) {
      return SaveAnswer(Error("unknown compression mode \"" + value + "\": use replace, copy or off"),
                        request.language());
    }
    // The upload table's switches and pace: values the jobs would have to guess at.
    if (Error error = CheckUploadSetting(AsciiLower(key), value)) return SaveAnswer(error, request.language());
    if (AsciiLower(key) == kUiLanguageKey && !ParseLanguageSetting(value)) {
      return Envelope(500, Text(Msg::kUnknownUiLanguage, request.language(), {ClippedForLog(value, 64)}));
    }
  }
  // Stored as the interface reads it back ("EN" as "en").
  for (auto& [key, value] : values) {
    if (AsciiLower(key) == kUiLanguageKey) value = LanguageSettingName(*ParseLanguageSetting(value));
  }
  return SaveAnswer(client.config().SetAndSave(values), request.language());
}

}  // namespace vexilo
