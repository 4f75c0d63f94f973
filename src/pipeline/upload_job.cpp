#include "pipeline/upload_job.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error_log.h"
#include "model/config.h"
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
    : path_(std::move(other.path_)), ours_(std::exchange(other.ours_, false)), error_(std::move(other.error_)) {}

void RunUploadJob(const UploadJobKind& kind) {
  const HostSettings host = HostSettingsFromConfig();

  JobState& job = kind.state();
  ClaimedRows::Snapshot snapshot(job.claimed);
  Result<std::vector<PendingRow>> rows = kind.table->pending();
  if (rows.error) {
    std::cout << rows.error.message() + "\n" << std::flush;
    rows.value.clear();
  }

  std::vector<WorkerStart> workers;
  workers.reserve(rows.value.size());
  for (PendingRow& row : rows.value) {
    workers.push_back({row.id, [&kind, source = std::move(row.source), host, id = row.id] {
                         UploadRow(kind, source, host, id);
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
  SentUpload sent = SendAndLogUpload(host, file.path());
  switch (sent.outcome) {
    case SentUploadOutcome::kAnswered:
      ApplyUploadAnswer(*kind.table, sent.answer, id, file.path());
      break;
    case SentUploadOutcome::kUnreadable:
      MarkFailed(*kind.table, id);
      break;
    case SentUploadOutcome::kNotSent:
      break;
  }
}

SentUpload SendAndLogUpload(const HostSettings& host, const std::string& path) {
  UploadResult result = SendUpload(host.api, host.uid, host.token, path);
  SentUpload sent;
  if (result.failed_step == UploadStep::kNone) {
    sent.outcome = SentUploadOutcome::kAnswered;
    sent.answer = std::move(result.body);
    return sent;
  }
  WriteLog(UploadLogLine(LabelOf(result.failed_step), path, result.error.message()));
  sent.outcome = result.failed_step == UploadStep::kReadAnswer ? SentUploadOutcome::kUnreadable
                                                               : SentUploadOutcome::kNotSent;
  sent.error = result.error ? result.error : Error("upload failed");
  return sent;
}

void ApplyUploadAnswer(const RowTable& table, const std::string& answer, int64_t id, const std::string& path) {
  std::optional<UploadedImage> image = ParseUploadAnswer(answer);
  if (!image) {
    MarkFailed(table, id);
    WriteLog(UploadLogLine("上传失败:", path, answer));
    return;
  }
  MarkUploaded(table, id, *image);
}

std::string UploadLogLine(const char* label, const std::string& path, const std::string& reason) {
  return std::string(label) + path + "失败原因:" + reason;
}

}  // namespace vexilo
