#include "net/deletion_request.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "base/messages.h"
#include "base/version.h"
#include "net/http_client.h"

namespace vexilo {
namespace {

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const size_t length = size * count;
  if (answer->size() + length > kMaxDeletionAnswerBytes) return 0;  // ends the transfer
  answer->append(data, length);
  return length;
}

}  // namespace

Error RequestDeletion(const std::string& link) {
  if (link.rfind("http://", 0) != 0 && link.rfind("https://", 0) != 0) return ErrorOf(Msg::kNoDeletionLink);
  http::Easy easy;
  if (!easy) return Error("curl_easy_init failed");
  CURL* curl = static_cast<CURL*>(easy.get());
  std::string answer;
  const std::string user_agent = std::string("Vexilo_Client_") + kVersion;
  curl_easy_setopt(curl, CURLOPT_URL, link.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDeletionSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) return Error(easy.ErrorText(rc));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The host's own words, when it answered with its envelope.
  std::string message;
  int64_t code = 200;
  nlohmann::json envelope = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (envelope.is_object()) {
    if (envelope.contains("msg") && envelope["msg"].is_string()) message = envelope["msg"].get<std::string>();
    if (envelope.contains("code") && envelope["code"].is_number_integer()) code = envelope["code"].get<int64_t>();
  }
  if (status < 200 || status > 299 || code != 200) {
    return Error("HTTP " + std::to_string(status) + (message.empty() ? "" : ": " + message));
  }
  return {};
}

}  // namespace vexilo
