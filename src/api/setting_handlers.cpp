#include "api/setting_handlers.h"

#include "model/config.h"

namespace vexilo {
namespace {

HttpResponse SaveAnswer(const Error& error) {
  if (error) return Envelope(500, "写入配置文件失败", error.message());
  return Envelope(200, "success", "写入配置文件成功！");
}

}  // namespace

HttpResponse ReadConf(const HttpRequest&) { return Envelope(200, "success", Config().GetString("http_proxy")); }

HttpResponse SaveConf(const HttpRequest& request) {
  return SaveAnswer(Config().SetAndSave({{"http_proxy", request.Form("http_proxy")}}));
}

HttpResponse GetConf(const HttpRequest& request) {
  nlohmann::json table = nlohmann::json::object();
  std::string prefix = request.Query("prefix");
  if (!prefix.empty()) {
    for (const auto& [key, value] : Config().GetTable(prefix)) table[key] = value;
  }
  return Envelope(200, "success", table);
}

HttpResponse SetConf(const HttpRequest& request) {
  std::string prefix = request.Query("prefix");
  std::map<std::string, std::string> values;
  // Only body fields are stored; a repeated field keeps its first value.
  for (const auto& [name, value] : request.form) values.emplace(prefix + "." + name, value);
  return SaveAnswer(Config().SetAndSave(values));
}

}  // namespace vexilo
