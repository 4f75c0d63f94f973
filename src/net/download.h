#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace vexilo {

// The browser identity the downloads present; some image hosts refuse unknown clients.
inline constexpr const char* kDownloadUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/115.0.0.0 Safari/537.36";

// How a failed download may be tried again.
struct DownloadRetry {
  // The failure may pass by itself: no answer at all, the transfer cut off, or a status that
  // says "later" (408, 429, 502, 503, 504). Not an image, a bad scheme or too large never do.
  bool transient = false;
  std::string retry_after;  // the answer's Retry-After header, as sent
};

// Downloads the image behind the URL into a new file in the folder, named by
// getFileNameFromUrl, through `proxy` (the setting "http_proxy", which the caller reads) or,
// when that is empty, the proxy of the environment. The value is the file's path; it is also
// set when the body broke off during the copy, so that the caller can remove the partial file.
// `retry`, when given, tells whether a failure is worth another attempt, and `sha256`, when
// given, receives the SHA-256 of the saved bytes, taken as they were written (empty when the
// download failed).
Result<std::string> fetchAndSaveImage(const std::string& url, const std::filesystem::path& folder,
                                      const std::string& proxy, DownloadRetry* retry = nullptr,
                                      std::string* sha256 = nullptr, const http::TransferTimeouts& limits = {});

// Three random characters, "_", and the URL's last path part in lower case, or, when that
// holds no dot, eight random characters, "." and the subtype of the content type. The
// result is always a single file name (SafeFileName), at most kMaxDownloadNameBytes long.
std::string getFileNameFromUrl(const std::string& url, const std::string& content_type);

inline constexpr size_t kMaxDownloadNameBytes = 200;

}  // namespace vexilo
