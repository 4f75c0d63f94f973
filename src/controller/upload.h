#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"

namespace vexilo {

// The eight values of a successful upload answer's "data" object.
struct UploadedImage {
  std::string relative_path;
  std::string url;
  std::string thumbnail_url;
  int64_t image_width = 0;
  int64_t image_height = 0;
  std::string client_name;
  std::string imgid;
  std::string delete_url;
};

// The answer counts only when its "data" is an object carrying all eight keys with their JSON
// types (texts, and numbers for the sizes, truncated toward zero); anything else, a body that
// is not JSON included, gives nothing.
std::optional<UploadedImage> ParseUploadAnswer(const std::string& answer);

// label + path + "失败原因:" + reason, the form of every upload log line.
std::string UploadLogLine(const char* label, const std::string& path, const std::string& reason);

// How a sent upload ended, for the worker to record in its row.
enum class SentUploadOutcome {
  kAnswered,    // the whole answer arrived: apply it
  kNotSent,     // no answer, or nothing could be sent: the row stays pending
  kUnreadable,  // the answer began but broke off: the row fails
};

struct SentUpload {
  SentUploadOutcome outcome = SentUploadOutcome::kNotSent;
  std::string answer;
  Error error;
};

// Sends the file to the upload address and logs a failure with the line of its step. Shared
// by the folder and the URL uploads, which differ only in what they do with the outcome.
SentUpload SendAndLogUpload(const std::string& api, const std::string& uid, const std::string& token,
                            const std::string& path);

// The folder worker: compresses the row's file, uploads it and records the result in the row.
// A row left pending (no answer) is taken again by a later run.
void VexiloUpload(const std::string& path, const std::string& api, const std::string& uid,
                  const std::string& token, int64_t id);

// Applies an upload answer to the image row: state 2 and the links, or state 1 and the whole
// answer in the log. The path serves only the log line.
void UpdateData(const std::string& answer, int64_t id, const std::string& path);

}  // namespace vexilo
