#pragma once

#include <string>

struct curl_slist;
struct Curl_URL;

namespace vexilo::http {

// Limits for every transfer the client makes. Without them a host that accepts the
// connection and then goes silent would hold an upload worker or a download forever.
struct TransferTimeouts {
  long connect_seconds = 15;
  // The transfer ends when fewer than one byte per second moved during this long.
  long no_progress_seconds = 60;
};

TransferTimeouts CurrentTransferTimeouts();
// Tests shorten the limits; passing TransferTimeouts{} restores the defaults.
void SetTransferTimeoutsForTest(const TransferTimeouts& timeouts);

// Owns one libcurl easy handle set up as every transfer of the client needs it: no
// signals (transfers run on worker threads), http and https only (also across
// redirects, so a URL or a Location header can't make libcurl read file:// or ftp://),
// and the limits above.
class Easy {
 public:
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // False when libcurl could not create the handle.
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // The CURL*; curl.h declares CURL as void, and our headers don't include curl.h.
  void* get() const noexcept { return handle_; }
  // libcurl's text for the code, followed by the details it wrote for the last transfer.
  std::string ErrorText(int code) const;

 private:
  void* handle_ = nullptr;
  char error_[256] = {};  // CURL_ERROR_SIZE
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

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now and reports close()'s errno (0 on success), which can carry a write error.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// strerror() without the thread-safety problems of the C version.
std::string ErrnoText(int err);

}  // namespace vexilo::http
