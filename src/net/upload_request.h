#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "base/limits.h"

namespace vexilo {

// Where an upload request stopped. The upload workers choose their log line and whether
// the image row is written from it.
enum class UploadStep {
  kNone,           // an answer arrived and was read whole
  kReadLocalFile,  // the file could not be opened
  kCreateBody,     // the file's content could not be read into the body
  kRefusedFile,    // not a regular file, or larger than the limit: trying again cannot help
  kCreateRequest,  // the upload address is not a usable http(s) address
  kRefusedPeer,    // the address, or a redirect, led to this client's own API or from the
                   // internet into the local network: nothing was sent, and trying again cannot help
  kSend,           // no answer at all: refused, timed out, cut before the answer began
  kReadAnswer,     // the answer began but could not be read whole
};

struct UploadResult {
  std::string body;  // the answer's body, whatever its HTTP status
  int status = 0;    // the answer's HTTP status, 0 without an answer
  std::string retry_after;  // the answer's Retry-After header, as sent
  UploadStep failed_step = UploadStep::kNone;
  Error error;
};

// Larger answers count as a read error, refused unread when their length is announced: the
// host answers with a small JSON object, and anything far bigger is a misconfigured address
// or a hostile peer, not an upload result.
inline constexpr size_t kMaxUploadAnswerBytes = 1u << 20;

// Sends the file to the image host's upload address as a multipart/form-data POST with
// the parts "file", "uid" and "token", directly, never through a proxy. The file part is
// named after the file, or after upload_name when that is not empty. A file larger than
// max_file_bytes is refused before anything is sent. The whole exchange has a deadline (see
// TransferTimeouts); past it the upload ends as kSend, as if no answer had come.
UploadResult SendUpload(const std::string& api, const std::string& uid, const std::string& token,
                        const std::string& file_path, const std::string& upload_name = {},
                        int64_t max_file_bytes = kMaxDownloadBytes, const http::TransferTimeouts& limits = {});

// "Vexilo_Client_" + version + $OS + "_" + host name.
std::string ClientUserAgent();

}  // namespace vexilo
