#include "pipeline/upload_job.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error_log.h"
#include "base/text.h"
#include "model/config.h"
#include "model/database.h"
#include "net/upload_answer.h"
#include "net/upload_request.h"

namespace vexilo {
namespace {

std::string Setting(const std::map<std::string, std::string>& table, const char* key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

const char* LabelOf(UploadStep step) {
  switch (step) {
    case UploadStep::kReadLocalFile:
      return "读取本地图片失败:";
    case UploadStep::kCreateBody:
    case UploadStep::kRefusedFile:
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

}  // namespace

HostSettings HostSettingsFromConfig() {
  const auto settings = Config().GetTable("api");
  return {Setting(settings, "api"), Setting(settings, "uid"), Setting(settings, "token")};
}

PreparedFile::~PreparedFile() {
  if (!ours_ || path_.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path_, ec))) {
    std::filesystem::remove(path_, ec);
  }
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : path_(std::move(other.path_)),
      ours_(std::exchange(other.ours_, false)),
      error_(std::move(other.error_)),
      upload_name_(std::move(other.upload_name_)),
      log_path_(std::move(other.log_path_)) {}

void PreparedFile::StandIn(const std::string& original) {
  log_path_ = original;
  size_t slash = original.find_last_of('/');
  upload_name_ = slash == std::string::npos ? original : original.substr(slash + 1);
}

void RunUploadJob(const UploadJobKind& kind) {
  const HostSettings host = HostSettingsFromConfig();

  JobState& job = kind.state();
  ClaimedRows::Snapshot snapshot(job.claimed);
  Result<std::vector<PendingRow>> rows = kind.table->pending();
  if (rows.error) {
    std::cout << rows.error.message() + "\n" << std::flush;
    rows.value.clear();
  } else if (rows.value.empty()) {
    // Nothing to upload: a moment to give back what a large change left in the log.
    db::TrimLog();
  }

  std::vector<WorkerStart> workers;
  workers.reserve(rows.value.size());
  for (PendingRow& row : rows.value) {
    workers.push_back({row.id, [&kind, source = std::move(row.source), host, id = row.id] {
                         kind.upload_row(source, host, id);
                       }});
  }
  RunWorkers(job, snapshot, std::move(workers));
}

void UploadRow(const UploadJobKind& kind, const std::string& source, const HostSettings& host, int64_t id) {
  PreparedFile file = kind.prepare(source, host);
  if (file.error()) {
    MarkFailed(*kind.table, id);
    return;
  }
  SentUpload sent = SendAndLogUpload(host, file, kind.max_file_bytes);
  switch (sent.outcome) {
    case SentUploadOutcome::kAnswered:
      ApplyUploadAnswer(*kind.table, sent.answer, id, file.log_path());
      break;
    case SentUploadOutcome::kUnreadable:
    case SentUploadOutcome::kRefused:
      MarkFailed(*kind.table, id);
      break;
    case SentUploadOutcome::kNotSent:
      break;
  }
}

SentUpload SendAndLogUpload(const HostSettings& host, const PreparedFile& file, int64_t max_file_bytes) {
  UploadResult result =
      SendUpload(host.api, host.uid, host.token, file.path(), file.upload_name(), max_file_bytes);
  SentUpload sent;
  if (result.failed_step == UploadStep::kNone) {
    sent.outcome = SentUploadOutcome::kAnswered;
    sent.answer = std::move(result.body);
    return sent;
  }
  WriteLog(UploadLogLine(LabelOf(result.failed_step), file.log_path(), result.error.message()));
  switch (result.failed_step) {
    case UploadStep::kReadAnswer:
      sent.outcome = SentUploadOutcome::kUnreadable;
      break;
    case UploadStep::kRefusedFile:
      sent.outcome = SentUploadOutcome::kRefused;
      break;
    default:
      sent.outcome = SentUploadOutcome::kNotSent;
  }
  sent.error = result.error ? result.error : Error("upload failed");
  return sent;
}

bool ApplyUploadAnswer(const RowTable& table, const std::string& answer, int64_t id, const std::string& path) {
  std::optional<UploadedLink> image = ParseUploadAnswer(answer);
  if (!image) {
    MarkFailed(table, id);
    WriteLog(UploadLogLine("上传失败:", path, ClippedForLog(answer, kLoggedAnswerBytes)));
    return false;
  }
  MarkUploaded(table, id, *image);
  return true;
}

std::string UploadLogLine(const char* label, const std::string& path, const std::string& reason) {
  return std::string(label) + path + "失败原因:" + reason;
}

}  // namespace vexilo
