/*
 * Sends one image file to the upload host and turns the outcome into a write to its database row.
 * VexiloUpload runs the chain: compress the file, send it through SendAndLogUpload, then let
 * UpdateData parse the answer and store the links. State 2 marks a row as uploaded and state 1 as
 * failed; an upload without an answer writes nothing. Failures end in the log or on standard
 * output, not in a return value, since the worker has no caller to tell.
 */
#include "controller/upload.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "controller/compress.h"
#include "controller/helpers.h"
#include "controller/upload_request.h"
#include "model/data.h"

namespace vexilo {
namespace {

using nlohmann::json;

std::optional<std::string> Text(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> TruncatedNumber(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  // The unsigned test must come first: nlohmann stores non-negative integers as unsigned, and
  // is_number_integer() is true for those too. Without it 9223372036854775808, one above int64's
  // maximum, would reach the signed read below instead of giving nothing.
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // Converting a double outside int64's range is undefined; such a size is no image's.
    double value = std::trunc(it->get<double>());
    // The bounds lie just inside int64's range of about ±9.223e18, so the cast is defined; 1920.7
    // arrives here as 1920. Written as a negation, the test also turns away NaN, for which both
    // comparisons are false.
    if (!(value > -9.2e18 && value < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

const char* LabelOf(UploadStep step) {
  switch (step) {
    case UploadStep::kReadLocalFile:
      return "读取本地图片失败:";
    case UploadStep::kCreateBody:
      return "创建请求体失败:";
    case UploadStep::kCreateRequest:
    case UploadStep::kSend:
      return "创建HTTP请求失败:";
    case UploadStep::kReadAnswer:
    case UploadStep::kNone:
      break;
  }
  return "上传失败:";
}

void PrintWriteError(const Error& error) {
  // Text and newline go out as one string; with two insertions another worker's output could land
  // between them.
  if (error) std::cout << error.message() + "\n" << std::flush;
}

void MarkFailed(int64_t id) {
  DataTable failed;
  failed.State = 1;
  PrintWriteError(UpdateDataById(id, failed));
}

}  // namespace

std::optional<UploadedImage> ParseUploadAnswer(const std::string& answer) {
  const json parsed = json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  // The outer "code" is not looked at here: only the contents of "data" decide.
  auto data = parsed.find("data");
  if (data == parsed.end() || !data->is_object()) return std::nullopt;

  auto relative_path = Text(*data, "relative_path");
  auto url = Text(*data, "url");
  auto thumbnail_url = Text(*data, "thumbnail_url");
  auto width = TruncatedNumber(*data, "image_width");
  auto height = TruncatedNumber(*data, "image_height");
  auto client_name = Text(*data, "client_name");
  auto imgid = Text(*data, "imgid");
  auto delete_url = Text(*data, "delete");
  // One missing or mistyped value rejects the whole answer, so a row never gets half of its links.
  // An "image_width" of "800" in quotes is a text, not a number, and is enough for that.
  if (!relative_path || !url || !thumbnail_url || !width || !height || !client_name || !imgid || !delete_url) {
    return std::nullopt;
  }
  return UploadedImage{*relative_path, *url, *thumbnail_url, *width, *height, *client_name, *imgid, *delete_url};
}

std::string UploadLogLine(const char* label, const std::string& path, const std::string& reason) {
  return std::string(label) + path + "失败原因:" + reason;
}

SentUpload SendAndLogUpload(const std::string& api, const std::string& uid, const std::string& token,
                            const std::string& path) {
  UploadResult result = SendUpload(api, uid, token, path);
  SentUpload sent;
  if (result.failed_step == UploadStep::kNone) {
    sent.outcome = SentUploadOutcome::kAnswered;
    sent.answer = std::move(result.body);
    return sent;
  }
  WriteLog(UploadLogLine(LabelOf(result.failed_step), path, result.error.message()));
  sent.outcome = result.failed_step == UploadStep::kReadAnswer ? SentUploadOutcome::kUnreadable
                                                               : SentUploadOutcome::kNotSent;
  // Whoever receives an outcome other than kAnswered can pass this error on as it is, because a
  // step that failed without an error gets a general text.
  sent.error = result.error ? result.error : Error("upload failed");
  return sent;
}

void VexiloUpload(const std::string& path, const std::string& api, const std::string& uid,
                  const std::string& token, int64_t id) {
  // CompressImage has logged why.
  if (CompressImage(path)) {
    MarkFailed(id);
    return;
  }
  SentUpload sent = SendAndLogUpload(api, uid, token, path);
  switch (sent.outcome) {
    case SentUploadOutcome::kAnswered:
      UpdateData(sent.answer, id, path);
      break;
    case SentUploadOutcome::kUnreadable:
      MarkFailed(id);
      break;
    case SentUploadOutcome::kNotSent:
      // The row is not written, so it can be claimed again by a run that takes its snapshot after
      // this worker has released it.
      break;
  }
}

void UpdateData(const std::string& answer, int64_t id, const std::string& path) {
  std::optional<UploadedImage> image = ParseUploadAnswer(answer);
  if (!image) {
    MarkFailed(id);
    WriteLog(UploadLogLine("上传失败:", path, answer));
    return;
  }
  DataTable values;
  values.RelativePath = image->relative_path;
  values.URL = image->url;
  values.ThumbnailURL = image->thumbnail_url;
  values.ImageWidth = image->image_width;
  values.ImageHeight = image->image_height;
  values.ClientName = image->client_name;
  values.Imgid = image->imgid;
  values.Delete = image->delete_url;
  values.State = 2;
  PrintWriteError(UpdateDataById(id, values));
}

}  // namespace vexilo
