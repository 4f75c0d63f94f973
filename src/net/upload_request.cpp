#include "net/upload_request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "base/version.h"
#include "net/http_client.h"

namespace vexilo {
namespace {

constexpr size_t kBoundaryCharacters = 60;

// The file name sits inside a quoted header parameter: quotes and backslashes are
// escaped, and line breaks, which would end the part's header, are percent-encoded.
std::string QuotedParameter(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The request body, streamed from three pieces: the part headers before the file, the
// file's bytes read at their offset, and the two text fields with the closing boundary.
struct BodySource {
  std::string head;
  int fd = -1;
  curl_off_t file_size = 0;
  std::string tail;
  curl_off_t position = 0;
  std::string read_error;

  curl_off_t total() const {
    return static_cast<curl_off_t>(head.size()) + file_size + static_cast<curl_off_t>(tail.size());
  }
};

size_t CopyFromString(const std::string& from, curl_off_t offset, char* to, size_t room) {
  size_t n = std::min(room, from.size() - static_cast<size_t>(offset));
  std::memcpy(to, from.data() + offset, n);
  return n;
}

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* body = static_cast<BodySource*>(userdata);
  size_t room = size * nitems;
  curl_off_t head_size = static_cast<curl_off_t>(body->head.size());
  curl_off_t file_end = head_size + body->file_size;
  if (room == 0 || body->position >= body->total()) return 0;
  size_t n = 0;
  if (body->position < head_size) {
    n = CopyFromString(body->head, body->position, buffer, room);
  } else if (body->position < file_end) {
    curl_off_t offset = body->position - head_size;
    size_t want = static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(room), body->file_size - offset));
    ssize_t got;
    do {
      got = ::pread(body->fd, buffer, want, offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      body->read_error = "read local file: " + ErrnoText(errno);
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      // The length is already announced; a shorter body would be a malformed request.
      body->read_error = "read local file: the file became shorter while it was sent";
      return CURL_READFUNC_ABORT;
    }
    n = static_cast<size_t>(got);
  } else {
    n = CopyFromString(body->tail, body->position - file_end, buffer, room);
  }
  body->position += static_cast<curl_off_t>(n);
  return n;
}

// libcurl rewinds when it sends the body again, after a 307 or 308 redirect.
int SeekBody(void* userdata, curl_off_t offset, int origin) {
  auto* body = static_cast<BodySource*>(userdata);
  if (origin != SEEK_SET || offset < 0 || offset > body->total()) return CURL_SEEKFUNC_CANTSEEK;
  body->position = offset;
  return CURL_SEEKFUNC_OK;
}

// What the answer looked like so far. The status and header lines of redirects that
// libcurl follows pass through here too; only the last answer counts.
struct AnswerSink {
  std::string body;
  bool too_large = false;
  bool failed = false;
  bool final_answer_began = false;
  http::AnswerHead head;
};

size_t OnHeader(char* buffer, size_t size, size_t nitems, void* userdata) noexcept {
  auto* sink = static_cast<AnswerSink*>(userdata);
  size_t n = size * nitems;
  const http::AnswerHead& head = sink->head;
  switch (sink->head.Take(std::string_view(buffer, n))) {
    case http::AnswerHead::Line::kFailed:
      sink->failed = true;
      return 0;
    case http::AnswerHead::Line::kEnd:
      if (head.status >= 200 && !(head.status >= 300 && head.status < 400 && head.has_location)) {
        sink->final_answer_began = true;
        if (head.content_length > kMaxUploadAnswerBytes) {
          sink->too_large = true;
          return 0;  // ends the transfer before the body is read
        }
      }
      return n;
    case http::AnswerHead::Line::kField:
      return n;
  }
  return n;
}

size_t OnBody(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* sink = static_cast<AnswerSink*>(userdata);
  size_t n = size * nitems;
  if (sink->body.size() + n > kMaxUploadAnswerBytes) {
    sink->too_large = true;
    return 0;
  }
  try {
    sink->body.append(buffer, n);
  } catch (...) {
    sink->too_large = true;
    return 0;
  }
  return n;
}

UploadResult Failed(UploadStep step, std::string message) {
  UploadResult result;
  result.failed_step = step;
  result.error = Error(std::move(message));
  return result;
}

Error CheckAddress(const std::string& api) {
  if (api.empty()) return Error("the upload address is empty");
  if (HasControlChar(api)) return Error("the upload address holds a control character");
  http::UrlHandle url;
  if (!url) return Error("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, api.c_str(), 0);
  if (rc != CURLUE_OK) return Error(std::string("parse upload address: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    scheme_text = scheme;
    curl_free(scheme);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return Error("unsupported protocol scheme \"" + scheme_text + "\" in the upload address");
  }
  return Error();
}

}  // namespace

std::string ClientUserAgent() {
  const char* os = std::getenv("OS");
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // Both come from the machine, yet a line break in either would end the header early.
  return WithoutControlChars(std::string("Vexilo_Client_") + kVersion + (os ? os : "") + "_" + host);
}

UploadResult SendUpload(const std::string& api, const std::string& uid, const std::string& token,
                        const std::string& file_path, const std::string& upload_name, int64_t max_file_bytes,
                        const http::TransferTimeouts& limits) {
  // O_NONBLOCK keeps a FIFO under an image's name from blocking the worker in open().
  UniqueFd file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return Failed(UploadStep::kReadLocalFile, "open " + file_path + ": " + ErrnoText(errno));

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return Failed(UploadStep::kCreateBody, "read " + file_path + ": " + ErrnoText(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return Failed(UploadStep::kRefusedFile, "read " + file_path + ": " + ErrnoText(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) return Failed(UploadStep::kRefusedFile, "read " + file_path + ": not a regular file");
  if (info.st_size > max_file_bytes) {
    return Failed(UploadStep::kRefusedFile, "read " + file_path + ": larger than " +
                                                std::to_string(max_file_bytes >> 20) + " MiB");
  }

  const std::string boundary = randString(kBoundaryCharacters, "0123456789abcdef");
  BodySource body;
  body.fd = file.get();
  body.file_size = static_cast<curl_off_t>(info.st_size);
  body.head = "--" + boundary + "\r\n" +
              "Content-Disposition: form-data; name=\"file\"; filename=\"" +
              QuotedParameter(upload_name.empty() ? LastPathElement(file_path) : upload_name) + "\"\r\n" +
              "Content-Type: application/octet-stream\r\n\r\n";
  body.tail = "\r\n--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"uid\"\r\n\r\n" + uid +
              "\r\n--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"token\"\r\n\r\n" + token +
              "\r\n--" + boundary + "--\r\n";

  if (Error bad = CheckAddress(api)) return Failed(UploadStep::kCreateRequest, bad.message());

  http::Easy easy(limits);
  // libcurl asks "Expect: 100-continue" for bodies over 1 MiB and then waits about a
  // second for a go-ahead that most servers never send; the empty value removes it.
  if (!easy || !easy.AddHeader("Content-Type: multipart/form-data; boundary=" + boundary) ||
      !easy.AddHeader("Expect:")) {
    return Failed(UploadStep::kCreateRequest, "could not create the HTTP request");
  }
  CURL* curl = static_cast<CURL*>(easy.get());
  const std::string user_agent = ClientUserAgent();
  AnswerSink answer;
  curl_easy_setopt(curl, CURLOPT_URL, api.c_str());
  // The host is always reached directly; an empty proxy also keeps libcurl from taking
  // one from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body.total());
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &SeekBody);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const long long deadline_ms =
      limits.upload_base_seconds * 1000LL + static_cast<long long>(body.total()) * 1000 / limits.upload_bytes_per_second;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_ms));

  const auto began = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    UploadResult result;
    result.body = std::move(answer.body);
    result.status = answer.head.status;
    result.retry_after = std::move(answer.head.retry_after);
    return result;
  }
  const std::string prefix = "Post \"" + api + "\": ";
  if (easy.Refused()) return Failed(UploadStep::kRefusedPeer, prefix + easy.ErrorText(rc));
  if (answer.too_large) {
    return Failed(UploadStep::kReadAnswer, prefix + "the answer is larger than " +
                                               std::to_string(kMaxUploadAnswerBytes >> 20) + " MiB");
  }
  if (!body.read_error.empty()) return Failed(UploadStep::kSend, prefix + body.read_error);
  if (answer.failed) return Failed(UploadStep::kReadAnswer, prefix + "out of memory");
  // The whole exchange's deadline passed: that counts as no answer, also when part of one came,
  // and the row is tried again. (A transfer that stalled before it is judged as usual.)
  const auto spent = std::chrono::steady_clock::now() - began;
  if (rc == CURLE_OPERATION_TIMEDOUT && spent >= std::chrono::milliseconds(deadline_ms)) {
    return Failed(UploadStep::kSend, prefix + easy.ErrorText(rc));
  }
  if (answer.final_answer_began) return Failed(UploadStep::kReadAnswer, prefix + easy.ErrorText(rc));
  return Failed(UploadStep::kSend, prefix + easy.ErrorText(rc));
}

}  // namespace vexilo
