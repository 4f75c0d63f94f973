#include "net/link_check.h"

#include <curl/curl.h>

#include <cstddef>

#include "net/http_client.h"
#include "net/upload_request.h"

namespace vexilo {
namespace {

// A link answers at once or not at all; this is the whole of what one check may take.
constexpr long kCheckSeconds = 20;

// The one-byte GET reads no body: a host that ignores the range sends its whole image, and
// the transfer ends at its first bytes.
std::size_t StopAtBody(char*, std::size_t, std::size_t, void*) { return 0; }

// The final status after redirects, 0 without an answer.
long Ask(const std::string& url, bool head, const http::TransferTimeouts& limits) {
  http::Easy easy(limits);
  if (!easy) return 0;
  CURL* curl = easy.get();
  const std::string user_agent = ClientUserAgent();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The links are the image host's, which every upload reaches directly.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kCheckSeconds);
  if (head) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &StopAtBody);
  }
  const CURLcode code = curl_easy_perform(curl);
  if (easy.Refused()) return 0;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Stopping at the body is how the GET ends; a status read before it is the answer.
  if (code != CURLE_OK && code != CURLE_WRITE_ERROR) return 0;
  return status;
}

}  // namespace

long LinkStatus(const std::string& url, const http::TransferTimeouts& limits) {
  if (url.empty()) return 0;
  long status = Ask(url, /*head=*/true, limits);
  if (status == 405 || status == 501) status = Ask(url, /*head=*/false, limits);
  return status;
}

LinkState CheckLink(const std::string& url, const http::TransferTimeouts& limits) {
  const long status = LinkStatus(url, limits);
  if (status == 200 || status == 206) return LinkState::kServed;
  // 408 and 429 say "later", not "gone": a busy host must not cost an image its links.
  if (status >= 400 && status < 500 && status != 408 && status != 429) return LinkState::kGone;
  return LinkState::kUnknown;
}

}  // namespace vexilo
