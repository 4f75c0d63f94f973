#include "net/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/messages.h"
#include "base/files.h"
#include "base/limits.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "net/http_client.h"

namespace vexilo {
namespace {

constexpr long kMaxRedirects = 10;
constexpr size_t kPrefixLength = 3;
// A clash with a file of the same name draws a new prefix; 46656 prefixes make running
// out a sign of a folder that can't be written rather than of bad luck.
constexpr int kCreateAttempts = 64;
constexpr unsigned kUrlFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// White space beyond ASCII that pasted lines carry, the ideographic space included.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string TrimSpace(std::string_view s) {
  for (bool cut = true; cut;) {
    cut = false;
    if (!s.empty() && IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
      cut = true;
      continue;
    }
    for (std::string_view wide : kWideSpaces) {
      if (s.starts_with(wide)) {
        s.remove_prefix(wide.size());
        cut = true;
        break;
      }
    }
  }
  for (bool cut = true; cut;) {
    cut = false;
    if (!s.empty() && IsAsciiSpace(s.back())) {
      s.remove_suffix(1);
      cut = true;
      continue;
    }
    for (std::string_view wide : kWideSpaces) {
      if (s.ends_with(wide)) {
        s.remove_suffix(wide.size());
        cut = true;
        break;
      }
    }
  }
  return std::string(s);
}

void AppendUtf8(std::string& out, unsigned code) {
  out.push_back(static_cast<char>(0xC0 | (code >> 6)));
  out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
}

// Lower-cases ASCII and the two-byte capitals of Latin-1, Greek and Cyrillic; other
// characters stay as they are.
std::string LowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + ('a' - 'A')));
      continue;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      unsigned lower = code;
      if ((code >= 0xC0 && code <= 0xDE && code != 0xD7) || (code >= 0x391 && code <= 0x3A9 && code != 0x3A2) ||
          (code >= 0x410 && code <= 0x42F)) {
        lower = code + 0x20;
      } else if (code >= 0x400 && code <= 0x40F) {
        lower = code + 0x50;
      }
      if (lower != code) {
        AppendUtf8(out, lower);
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string Subtype(const std::string& content_type) {
  size_t slash = content_type.find('/');
  if (slash == std::string::npos) return "";
  size_t end = content_type.find('/', slash + 1);
  return content_type.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
}

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string UrlPart(const http::UrlHandle& url, CURLUPart part) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url.get(), part, &text, 0) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

// The hop's port, written or the scheme's default.
int HopPort(const http::UrlHandle& url, const std::string& scheme) {
  char* text = nullptr;
  int port = scheme == "https" ? 443 : 80;
  if (curl_url_get(url.get(), CURLUPART_PORT, &text, 0) == CURLUE_OK && text != nullptr) port = std::atoi(text);
  curl_free(text);
  return port;
}

// One download: the answer being received and what became of it. The header lines of
// every answer pass through here; redirects end their transfer at the end of their header,
// so the body that reaches the file is always that of the last answer.
struct Transfer {
  const std::filesystem::path* folder = nullptr;
  const std::string* name_url = nullptr;
  Sha256Stream hash;  // of the bytes written

  http::AnswerHead head;
  bool redirect = false;
  bool not_image = false;
  bool callback_failed = false;
  bool too_large = false;
  int64_t written = 0;
  UniqueFd file;
  std::string path;
  std::string create_error;
  std::string write_error;

  void StartAnswer() {
    head.Start(0);
    redirect = false;
  }
};

void CreateFile(Transfer& t) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = (*t.folder / getFileNameFromUrl(*t.name_url, t.head.content_type)).string();
    // Exclusive creation: a file that is there already, or a link planted under the
    // name, is never opened and overwritten.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      t.file = UniqueFd(fd);
      t.path = std::move(path);
      return;
    }
    if (errno != EEXIST) {
      t.create_error = "open " + path + ": " + ErrnoText(errno);
      return;
    }
  }
  t.create_error = "no free file name for " + *t.name_url + " in " + t.folder->string();
}

size_t OnHeader(char* buffer, size_t size, size_t nitems, void* userdata) noexcept {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  try {
    if (t->file) return n;  // trailers after the body
    const http::AnswerHead& head = t->head;
    const http::AnswerHead::Line line = t->head.Take(std::string_view(buffer, n));
    if (line == http::AnswerHead::Line::kFailed) {
      t->callback_failed = true;
      return 0;
    }
    if (line == http::AnswerHead::Line::kEnd) {
      if (head.status < 200) return n;  // an interim answer; the real one follows
      bool moved = head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 ||
                   head.status == 308;
      if (moved && head.has_location) {
        t->redirect = true;
        return 0;  // the body of a redirect is not wanted
      }
      if (!head.has_content_type || !head.content_type.starts_with("image/")) {
        t->not_image = true;
        return 0;
      }
      CreateFile(*t);
      return t->file ? n : 0;
    }
    return n;
  } catch (...) {
    t->callback_failed = true;
    return 0;
  }
}

size_t OnBody(char* buffer, size_t size, size_t nitems, void* userdata) noexcept {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  if (!t->file) return 0;
  // Counted as written, after any content decoding: a small compressed body can inflate
  // without bound.
  if (t->written + static_cast<int64_t>(n) > kMaxDownloadBytes) {
    t->too_large = true;
    return 0;
  }
  t->written += static_cast<int64_t>(n);
  size_t done = 0;
  while (done < n) {
    ssize_t wrote = ::write(t->file.get(), buffer + done, n - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      try {
        t->write_error = "write " + t->path + ": " + ErrnoText(err);
      } catch (...) {
        t->callback_failed = true;
      }
      return 0;
    }
    done += static_cast<size_t>(wrote);
  }
  t->hash.Update(buffer, n);
  return n;
}

Result<std::string> Failure(std::string message) { return Result<std::string>{"", Error(std::move(message))}; }

}  // namespace

// The random prefix keeps "." and ".." from being the whole name. The URL's text is taken as
// typed: nothing is percent-decoded, so "%2F" stays three harmless characters.
std::string getFileNameFromUrl(const std::string& url, const std::string& content_type) {
  std::string last = LastPathElement(url);
  last = LowerName(last.substr(0, last.find('?')));
  std::string name = last.find('.') != std::string::npos ? last : randString(8) + "." + Subtype(content_type);
  return randString(kPrefixLength) + "_" + SafeFileName(std::move(name), kMaxDownloadNameBytes - kPrefixLength - 1);
}

Result<std::string> fetchAndSaveImage(const std::string& raw_url, const std::filesystem::path& folder,
                                      const std::string& proxy_setting, DownloadRetry* retry, std::string* sha256,
                                      const http::TransferTimeouts& limits) {
  DownloadRetry ignored;
  if (retry == nullptr) retry = &ignored;
  *retry = {};
  if (sha256 != nullptr) sha256->clear();
  const std::string url = TrimSpace(raw_url);

  const std::string proxy_line = Text(Msg::kUsingProxy, ProcessLanguage()) + proxy_setting + "\n";
  std::fwrite(proxy_line.data(), 1, proxy_line.size(), stdout);
  std::fflush(stdout);

  std::string configured_proxy;
  if (!proxy_setting.empty()) {
    http::UrlHandle proxy;
    if (!proxy) return Failure("out of memory");
    CURLUcode rc = HasControlChar(proxy_setting)
                       ? CURLUE_MALFORMED_INPUT
                       : curl_url_set(proxy.get(), CURLUPART_URL, proxy_setting.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK && UrlPart(proxy, CURLUPART_HOST).empty()) rc = CURLUE_NO_HOST;
    if (rc != CURLUE_OK) return Failure(std::string("parse proxy address: ") + curl_url_strerror(rc));
    configured_proxy = UrlPart(proxy, CURLUPART_URL);
  }

  const std::string request_text = "Get \"" + url + "\": ";
  // The URL becomes the Referer as it stands, so a line break inside it would end the
  // header and smuggle in others.
  if (HasControlChar(url)) return Failure(request_text + "invalid control character in URL");
  http::UrlHandle current;
  if (!current) return Failure("out of memory");
  if (CURLUcode rc = curl_url_set(current.get(), CURLUPART_URL, url.c_str(), kUrlFlags); rc != CURLUE_OK) {
    return Failure(request_text + curl_url_strerror(rc));
  }

  http::Easy easy(limits);
  if (!easy) return Failure(request_text + "could not create the HTTP client");
  CURL* curl = static_cast<CURL*>(easy.get());
  Transfer transfer;
  transfer.folder = &folder;
  transfer.name_url = &url;
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kDownloadUserAgent);
  curl_easy_setopt(curl, CURLOPT_REFERER, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // Redirects are followed here rather than by libcurl: each hop's scheme is checked
  // before anything is sent to it, and each hop takes the environment's proxy for its own
  // scheme, as an https target behind an http link needs.
  CURLcode rc = CURLE_OK;
  std::string hop_url;
  // One deadline for the whole download, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.download_seconds);
  for (long hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      retry->transient = true;
      return Failure("Get \"" + UrlPart(current, CURLUPART_URL) + "\": the download took too long");
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    hop_url = UrlPart(current, CURLUPART_URL);
    const std::string scheme = UrlPart(current, CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
      return Failure("Get \"" + hop_url + "\": unsupported protocol scheme \"" + scheme + "\"");
    }
    std::string proxy = configured_proxy;
    std::string no_proxy;
    if (configured_proxy.empty()) {
      proxy = scheme == "https" ? EnvAny("HTTPS_PROXY", "https_proxy") : EnvAny("HTTP_PROXY", "http_proxy");
      no_proxy = EnvAny("NO_PROXY", "no_proxy");
    }
    // Through a proxy the guard only ever sees the proxy's address; the hop's own host is
    // judged by its name instead, before anything is sent.
    if (!proxy.empty() && !easy.guard().AllowHop(UrlPart(current, CURLUPART_HOST), HopPort(current, scheme))) {
      return Failure("Get \"" + hop_url + "\": " + easy.guard().refusal());
    }
    // Both are always set, so libcurl never adds its own reading of the environment
    // (it skips HTTP_PROXY and honours ALL_PROXY).
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, hop_url.c_str());

    transfer.StartAnswer();
    rc = curl_easy_perform(curl);
    if (!transfer.redirect) break;
    if (hop == kMaxRedirects) return Failure("Get \"" + hop_url + "\": stopped after 10 redirects");
    if (HasControlChar(transfer.head.location) ||
        curl_url_set(current.get(), CURLUPART_URL, transfer.head.location.c_str(), kUrlFlags) != CURLUE_OK) {
      return Failure("Get \"" + hop_url + "\": failed to parse Location header \"" + transfer.head.location + "\"");
    }
  }

  if (http::IsTransientStatus(transfer.head.status)) {
    retry->transient = true;
    retry->retry_after = transfer.head.retry_after;
    return Failure("Get \"" + hop_url + "\": the server answered " + std::to_string(transfer.head.status));
  }
  if (transfer.not_image) return Failure("URL does not point to an image");
  if (!transfer.create_error.empty()) return Failure(transfer.create_error);
  if (!transfer.file) {
    retry->transient = rc != CURLE_OK && !easy.Refused();
    return Failure("Get \"" + hop_url + "\": " + (rc == CURLE_OK ? "no answer" : easy.ErrorText(rc)));
  }

  std::string copy_error = transfer.write_error;
  if (copy_error.empty() && transfer.too_large) {
    copy_error = "read body: the image is larger than " + std::to_string(kMaxDownloadBytes >> 20) + " MiB";
  }
  if (copy_error.empty() && transfer.callback_failed) copy_error = "out of memory";
  if (copy_error.empty() && rc != CURLE_OK) {
    copy_error = "read body: " + easy.ErrorText(rc);
    retry->transient = true;
  }
  if (int err = transfer.file.Close(); err != 0 && copy_error.empty()) {
    copy_error = "close " + transfer.path + ": " + ErrnoText(err);
  }
  if (copy_error.empty() && sha256 != nullptr) *sha256 = transfer.hash.Hex();
  return Result<std::string>{transfer.path, copy_error.empty() ? Error() : Error(copy_error)};
}

}  // namespace vexilo
