/*
 * Puts libcurl handles, header lists and file descriptors into owners that free them on
 * destruction, and sets up each easy handle with the same options. Easy and UrlHandle run the
 * one-time libcurl initialisation before asking for a handle, and either can end up empty, so they
 * need a test before use. The time limits are process-wide, and an Easy reads them once, in its
 * constructor: a later change reaches only handles made afterwards.
 */
#include "controller/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vexilo::http {
namespace {

// Atomic, because the limits may be stored while other threads build handles. Each value is loaded
// on its own, so a reader may briefly pair an old limit with a new one.
std::atomic<long> g_connect_seconds{TransferTimeouts{}.connect_seconds};
std::atomic<long> g_no_progress_seconds{TransferTimeouts{}.no_progress_seconds};

// curl_global_init must run once before the first handle, and not concurrently with
// anything else in libcurl; the process never calls the cleanup, as other threads may
// still hold handles at exit.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

TransferTimeouts CurrentTransferTimeouts() {
  return TransferTimeouts{g_connect_seconds.load(), g_no_progress_seconds.load()};
}

void SetTransferTimeoutsForTest(const TransferTimeouts& timeouts) {
  g_connect_seconds = timeouts.connect_seconds;
  g_no_progress_seconds = timeouts.no_progress_seconds;
}

Easy::Easy() {
  InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  handle_ = curl;
  static_assert(sizeof error_ >= CURL_ERROR_SIZE);
  // libcurl keeps this pointer and writes into it during transfers, so the buffer must live as
  // long as the handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  TransferTimeouts limits = CurrentTransferTimeouts();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.no_progress_seconds);
}

Easy::~Easy() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string Easy::ErrorText(int code) const {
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
  // On failure curl_slist_append returns null and leaves the old list intact, so list_ keeps its
  // value and its lines are still freed by the destructor.
  curl_slist* grown = curl_slist_append(list_, line.c_str());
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

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close() noexcept {
  if (fd_ < 0) return 0;
  // release() empties the object before the close, so the destructor can't close the same number
  // again, even when close() fails.
  int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

std::string ErrnoText(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace vexilo::http
