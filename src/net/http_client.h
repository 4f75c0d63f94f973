#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/outgoing_guard.h"

struct curl_slist;
struct Curl_URL;

namespace vexilo::http {

// Limits for every transfer the client makes. Without them a host that accepts the
// connection and then goes silent would hold an upload worker or a download forever.
struct TransferTimeouts {
  long connect_seconds = 15;
  // The transfer ends when it moved less than low_speed_bytes a second during this long: a
  // peer that trickles a byte now and then holds a worker as surely as a silent one.
  long no_progress_seconds = 30;
  long low_speed_bytes = 1024;
  // No download lasts longer than this, however it moves.
  long download_seconds = 600;
  // An upload, request and answer, ends within this long plus the time its body needs at
  // upload_bytes_per_second: a host that trickles its answer must not hold the row for hours.
  long upload_base_seconds = 120;
  long upload_bytes_per_second = 100 * 1024;
};

// Owns a curl_slist of request headers.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Append(const std::string& line);
  curl_slist* get() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Whom a transfer talks to: the outside world (image hosts, web pages), or the running
// client's own API, which only the upload command asks.
enum class Peer { kOutside, kOwnApi };

// Owns one libcurl easy handle set up as every transfer of the client needs it: no
// signals (transfers run on worker threads), http and https only (also across
// redirects, so a URL or a Location header can't make libcurl read file:// or ftp://),
// and the limits above. A transfer to the outside is kept from this machine's API and a web
// page's redirects from the local network (ConnectGuard, asked before every connection), and
// carries kOutgoingRequestHeader.
class Easy {
 public:
  explicit Easy(const TransferTimeouts& limits = {}, Peer peer = Peer::kOutside);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // False when libcurl could not create the handle.
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // The CURL*; curl.h declares CURL as void, and our headers don't include curl.h.
  void* get() const noexcept { return handle_; }
  // libcurl's text for the code, followed by the details it wrote for the last transfer; or,
  // when the guard refused a connection, why.
  std::string ErrorText(int code) const;
  // Adds a request header line. Callers add theirs here rather than set CURLOPT_HTTPHEADER,
  // which would drop the outgoing mark.
  bool AddHeader(const std::string& line);
  // The guard of this transfer; a hop through a proxy is checked with guard().AllowHop.
  ConnectGuard& guard() noexcept { return guard_; }
  // True once the guard refused a connection: trying again cannot help.
  bool Refused() const noexcept { return !guard_.refusal().empty(); }

 private:
  void* handle_ = nullptr;
  char error_[256] = {};  // CURL_ERROR_SIZE
  ConnectGuard guard_;
  HeaderList headers_;
};

// Owns a CURLU URL handle.
class UrlHandle {
 public:
  UrlHandle();
  ~UrlHandle();
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  explicit operator bool() const noexcept { return handle_ != nullptr; }
  Curl_URL* get() const noexcept { return handle_; }

 private:
  Curl_URL* handle_ = nullptr;
};

// True for the statuses that say "try later": 408, 429, 502, 503 and 504.
bool IsTransientStatus(int status);

// The head of the answer being received, read from the status and header lines libcurl hands
// its header callback, those of interim answers and followed redirects included: a status
// line starts the head of a new answer. Take never throws, as nothing may leave that callback.
struct AnswerHead {
  enum class Line { kField, kEnd, kFailed };  // kEnd: the blank line; kFailed: out of memory

  int status = 0;
  bool has_location = false, has_content_type = false;
  std::string location, content_type;  // the first of each
  std::string retry_after;             // as sent, at most 64 bytes
  unsigned long long content_length = 0;

  Line Take(std::string_view line) noexcept;
  void Start(int code);
};

}  // namespace vexilo::http
