/*
 * Sends one blocking GET to a deletion link and judges the result in two steps. OnBody gathers the
 * answer in a string local to RequestDeletion, and a good status with a good envelope settles the
 * matter. Otherwise, even after a failed transfer, the image's own link is checked, and the reason
 * kept from the first step is reported only if that check confirms nothing.
 */
#include "net/deletion_request.h"

#include <curl/curl.h>

#include "base/messages.h"
#include "base/version.h"
#include "net/http_client.h"
#include "net/link_check.h"
#include "net/upload_answer.h"

namespace vexilo {
namespace {

// An answer of exactly 65536 bytes still fits; one byte more makes libcurl fail the transfer, so a
// cut-off answer is never parsed.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const size_t length = size * count;
  if (answer->size() + length > kMaxDeletionAnswerBytes) return 0;  // ends the transfer
  answer->append(data, length);
  return length;
}

}  // namespace

Error RequestDeletion(const std::string& deletion_link, const std::string& image_link) {
  const std::string& link = deletion_link;
  if (link.rfind("http://", 0) != 0 && link.rfind("https://", 0) != 0) return ErrorOf(Msg::kNoDeletionLink);
  http::Easy easy;
  if (!easy) return Error("curl_easy_init failed");
  CURL* curl = static_cast<CURL*>(easy.get());
  std::string answer;
  const std::string user_agent = std::string("Vexilo_Client_") + kVersion;
  curl_easy_setopt(curl, CURLOPT_URL, link.c_str());
  // An empty string, unlike leaving the option unset, also turns off the proxies libcurl would
  // take from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDeletionSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl);
  // A link that leads to this machine's own API was never asked: nothing to confirm.
  if (easy.Refused()) return Error(easy.ErrorText(rc));
  long status = 0;
  std::string reason;
  if (rc != CURLE_OK) {
    reason = easy.ErrorText(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const AnswerEnvelope envelope = ReadAnswerEnvelope(answer);
    // Both codes must agree: HTTP 200 with an envelope code of 500 goes on to the image check.
    if (status >= 200 && status <= 299 && envelope.code == 200) return {};
    reason = "HTTP " + std::to_string(status) + (envelope.msg.empty() ? "" : ": " + envelope.msg);
  }
  // The host's answer proves nothing; the image's link going away does.
  const long image_status = LinkStatus(image_link);
  if (image_status == 404 || image_status == 410) return {};
  return ErrorOf(Msg::kDeletionNotConfirmed, reason);
}

}  // namespace vexilo
