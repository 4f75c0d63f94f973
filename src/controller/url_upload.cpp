/*
 * Uploads images given by URL: each is downloaded to a temporary file, sent to the upload host and
 * its result written to the URL row. URLUploadVexilo is the scheduled run, which reads the
 * settings and the pending rows and hands one URLUpload per row to RunWorkers. URLUploadOne takes
 * the same steps for a single row, but also checks the host's "code" and returns the answer or the
 * error to its caller. Both store a good answer through UpdateURLData, and in both the temporary
 * file is deleted only after the row has been dealt with.
 */
#include "controller/url_upload.h"

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "controller/cron.h"
#include "controller/download.h"
#include "controller/helpers.h"
#include "controller/upload.h"
#include "model/config.h"
#include "model/urls.h"

namespace vexilo {
namespace {

// Removes the downloaded file when the upload ends, whichever way; a download that failed
// before creating a file leaves an empty path, and a partial file is removed like any other.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (path_.empty()) return;
    std::error_code ec;
    // std::filesystem::remove would also delete an empty directory, so directories are left out.
    // symlink_status looks at a link itself, not its target, so a link to a directory is still
    // removed as a link. The error_code forms keep a file system error from throwing out of the
    // destructor; a file already gone is no error.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path_, ec))) {
      std::filesystem::remove(path_, ec);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

 private:
  std::string path_;
};

void PrintWriteError(const Error& error) {
  if (error) std::cout << error.message() + "\n" << std::flush;
}

void MarkFailed(int64_t id) {
  VXUrl failed;
  failed.State = 1;
  PrintWriteError(UpdateURLById(id, failed));
}

// The download failure names the upload address, not the image's URL.
void LogDownloadFailure(const std::string& api, const Error& error) {
  WriteLog(UploadLogLine("图片下载失败:", api, error.message()));
}

std::string Setting(const std::map<std::string, std::string>& table, const char* key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// The host's response envelope: "code" read as an integer and "msg" as a text, each only when
// it has that type; "data" plays no part here.
struct Envelope {
  int64_t code = 0;
  std::string msg;
};

// Starts from code 0 and an empty msg and overwrites only what has the right type.
// {"code":200,"msg":"ok"} gives 200 and "ok"; {"code":"200"} keeps 0, as does 200.0, which is a
// float, or a body that is not JSON.
Envelope ReadEnvelope(const std::string& answer) {
  Envelope envelope;
  const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return envelope;
  if (auto code = parsed.find("code"); code != parsed.end() && code->is_number_integer()) {
    // nlohmann keeps non-negative numbers as unsigned; one beyond int64 is no code of the host's.
    if (!code->is_number_unsigned()) {
      envelope.code = code->get<int64_t>();
    } else if (code->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      envelope.code = static_cast<int64_t>(code->get<uint64_t>());
    }
  }
  if (auto msg = parsed.find("msg"); msg != parsed.end() && msg->is_string()) envelope.msg = msg->get<std::string>();
  return envelope;
}

}  // namespace

void URLUploadVexilo() {
  const auto settings = Config().GetTable("api");
  const std::string api = Setting(settings, "api");
  const std::string uid = Setting(settings, "uid");
  const std::string token = Setting(settings, "token");

  JobState& job = URLJob();
  // Must come before the query. Say row 7 is read as pending while an overlapping run's worker is
  // storing its result: once that worker releases the row, only this snapshot still knows about it
  // and makes TryClaim refuse a second upload.
  ClaimedRows::Snapshot snapshot(job.claimed);
  Result<std::vector<VXUrl>> rows = FindURLTableByState();
  if (rows.error) {
    std::cout << rows.error.message() + "\n" << std::flush;
    // A failed query becomes a run without rows: RunWorkers then starts nothing, but still waits
    // for the workers of an overlapping run.
    rows.value.clear();
  }

  std::vector<WorkerStart> workers;
  workers.reserve(rows.value.size());
  for (const VXUrl& row : rows.value) {
    // The closure owns copies of the URL and the settings, so the worker thread holds no reference
    // into this function.
    workers.push_back({row.ID, [origin = row.OriginURL, api, uid, token, id = row.ID] {
                         URLUpload(origin, api, uid, token, id);
                       }});
  }
  RunWorkers(job, snapshot, std::move(workers));
}

void URLUpload(const std::string& origin_url, const std::string& api, const std::string& uid,
               const std::string& token, int64_t id) {
  Result<std::string> download = fetchAndSaveImage(origin_url);
  // Created before the error check, so that the early return also removes a partial file. It holds
  // its own copy of the path and lives to the end of the function, past the upload that reads the
  // file.
  TemporaryFile temporary(download.value);
  if (download.error) {
    LogDownloadFailure(api, download.error);
    MarkFailed(id);
    return;
  }
  const std::string& path = download.value;
  SentUpload sent = SendAndLogUpload(api, uid, token, path);
  switch (sent.outcome) {
    case SentUploadOutcome::kAnswered:
      UpdateURLData(sent.answer, id, path);
      break;
    case SentUploadOutcome::kUnreadable:
      MarkFailed(id);
      break;
    case SentUploadOutcome::kNotSent:
      break;
  }
}

Result<std::string> URLUploadOne(const std::string& origin_url, const std::string& api,
                                 const std::string& uid, const std::string& token, int64_t id) {
  Result<std::string> download = fetchAndSaveImage(origin_url);
  TemporaryFile temporary(download.value);
  if (download.error) {
    LogDownloadFailure(api, download.error);
    MarkFailed(id);
    return {{}, download.error};
  }
  const std::string& path = download.value;
  SentUpload sent = SendAndLogUpload(api, uid, token, path);
  switch (sent.outcome) {
    case SentUploadOutcome::kNotSent:
      // The row stays untouched here, while an answer that broke off marks it failed below.
      return {{}, sent.error};
    case SentUploadOutcome::kUnreadable:
      MarkFailed(id);
      std::cout << "应该到这里了吧？\n" << std::flush;
      return {{}, sent.error};
    case SentUploadOutcome::kAnswered:
      break;
  }

  const Envelope envelope = ReadEnvelope(sent.answer);
  if (envelope.code == 200) {
    // The row is updated before the next line moves the answer away; in the other order
    // UpdateURLData would be handed a moved-from string.
    UpdateURLData(sent.answer, id, path);
    return {std::move(sent.answer), Error()};
  }
  // An answer without a usable "code" reads as 0 and also comes here. The caller gets the raw
  // answer together with the host's msg, which ReadEnvelope copied out, so moving the answer
  // doesn't affect it.
  WriteLog(UploadLogLine("上传失败:", path, envelope.msg));
  return {std::move(sent.answer), Error(envelope.msg)};
}

void UpdateURLData(const std::string& answer, int64_t id, const std::string& path) {
  std::optional<UploadedImage> image = ParseUploadAnswer(answer);
  // Reached when the "data" object is missing or incomplete. The row gets state 1 and none of the
  // links, and the log line carries the whole answer as its reason.
  if (!image) {
    MarkFailed(id);
    WriteLog(UploadLogLine("上传失败:", path, answer));
    return;
  }
  VXUrl values;
  values.RelativePath = image->relative_path;
  values.URL = image->url;
  values.ThumbnailURL = image->thumbnail_url;
  values.ImageWidth = image->image_width;
  values.ImageHeight = image->image_height;
  values.ClientName = image->client_name;
  values.ImgID = image->imgid;
  values.Delete = image->delete_url;
  values.State = 2;
  PrintWriteError(UpdateURLById(id, values));
}

}  // namespace vexilo
