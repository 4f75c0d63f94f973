/*
 * Wraps libcurl's handles and header lists in owning objects, gives each transfer the same basic
 * limits, and parses answer headers one line at a time. An Easy made for an outside peer opens its
 * sockets through its guard, so a refused address fails the connection and ErrorText reports the
 * refusal. AnswerHead starts afresh at each status line, so after several answers in a row it
 * describes the latest.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/page_origin.h"

namespace vexilo::http {
namespace {

// curl_global_init must run once before the first handle, and not concurrently with
// anything else in libcurl; the process never calls the cleanup, as other threads may
// still hold handles at exit.
void InitCurlOnce() {
  // Easy and UrlHandle both come through here, so whichever is constructed first runs the set-up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Asked by libcurl before each connection, with the address it resolved: the check is on
// the address actually connected, at every hop.
curl_socket_t OpenGuardedSocket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<ConnectGuard*>(data);
  // A bad socket makes libcurl treat the connection attempt as failed, so nothing is sent to that
  // address.
  if (purpose == CURLSOCKTYPE_IPCXN && !guard->Allow(&address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// When libcurl gives no handle the constructor returns early, so callers must test the object
// before use. libcurl keeps the addresses of error_ and guard_, so the object must stay in place
// while the handle lives.
Easy::Easy(const TransferTimeouts& limits, Peer peer) {
  InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  handle_ = curl;
  static_assert(sizeof error_ >= CURL_ERROR_SIZE);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  // Together these two end a transfer that stays below low_speed_bytes per second for
  // no_progress_seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.no_progress_seconds);
  if (peer == Peer::kOutside) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenGuardedSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &guard_);
    AddHeader(std::string(kOutgoingRequestHeader) + ": 1");
  }
}

bool Easy::AddHeader(const std::string& line) {
  if (handle_ == nullptr || !headers_.Append(line)) return false;
  // libcurl stores the list pointer without copying the list, and the first Append changes it from
  // null, so it is set again after each one.
  curl_easy_setopt(static_cast<CURL*>(handle_), CURLOPT_HTTPHEADER, headers_.get());
  return true;
}

Easy::~Easy() {
  // This body runs before the members are destroyed, so the handle is gone before its header list
  // is freed.
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string Easy::ErrorText(int code) const {
  // The guard's refusal comes first because libcurl itself would report only a failed connection.
  if (Refused()) return guard_.refusal();
  std::string text = curl_easy_strerror(static_cast<CURLcode>(code));
  size_t detail = strnlen(error_, sizeof error_);
  if (detail > 0) {
    text += ": ";
    text.append(error_, detail);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

bool HeaderList::Append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  // A failed append leaves the old list intact, so list_ must keep pointing to it for the
  // destructor to free.
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

UrlHandle::UrlHandle() {
  InitCurlOnce();
  handle_ = curl_url();
}

UrlHandle::~UrlHandle() {
  if (handle_ != nullptr) curl_url_cleanup(handle_);
}

bool IsTransientStatus(int status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

namespace {

// "HTTP/1.1 404 Not Found" has its first space at index 8, and the three characters after it give
// 404. A line without a space gives 0.
int StatusCodeOf(std::string_view line) {
  size_t space = line.find(' ');
  return space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
}

bool HeaderIs(std::string_view line, std::string_view name) {
  // The size test guards the index, and the colon test keeps "location" from matching a longer
  // name that starts with it.
  return line.size() > name.size() && line[name.size()] == ':' &&
         strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// For "Retry-After: 120\r\n" and a name length of 11 the result is "120"; a blank value gives an
// empty view. The view points into the line, so it must be copied to be kept.
std::string_view HeaderValue(std::string_view line, size_t name_length) {
  std::string_view value = line.substr(name_length + 1);
  size_t start = value.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return value.substr(start, value.find_last_not_of(" \t\r\n") - start + 1);
}

}  // namespace

void AnswerHead::Start(int code) {
  status = code;
  has_location = has_content_type = false;
  location.clear();
  content_type.clear();
  retry_after.clear();
  content_length = 0;
}

// Runs inside libcurl's C callbacks, which an exception must not cross, so a failed allocation
// becomes kFailed.
AnswerHead::Line AnswerHead::Take(std::string_view line) noexcept {
  try {
    if (line.starts_with("HTTP/")) {
      Start(StatusCodeOf(line));
    } else if (line == "\r\n" || line == "\n") {
      return Line::kEnd;
    } else if (HeaderIs(line, "location") && !has_location) {
      // The first Location wins and later ones are ignored, whereas a repeated Retry-After
      // replaces the earlier value.
      location = HeaderValue(line, std::strlen("location"));
      has_location = true;
    } else if (HeaderIs(line, "content-type") && !has_content_type) {
      content_type = HeaderValue(line, std::strlen("content-type"));
      has_content_type = true;
    } else if (HeaderIs(line, "retry-after")) {
      retry_after = HeaderValue(line, std::strlen("retry-after")).substr(0, 64);
    } else if (HeaderIs(line, "content-length")) {
      // The copy gives strtoull the terminating null that a view lacks; a value that is not a
      // number yields 0.
      content_length = std::strtoull(std::string(HeaderValue(line, std::strlen("content-length"))).c_str(), nullptr, 10);
    }
    return Line::kField;
  } catch (...) {
    return Line::kFailed;
  }
}

}  // namespace vexilo::http
