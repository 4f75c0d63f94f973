#include "pipeline/upload_job.h"

#include <filesystem>
#include <iostream>
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log_labels.h"
#include "base/clock.h"
#include "base/error_log.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/temp_folder.h"
#include "base/text.h"
#include "image/photo_location.h"
#include "net/http_client.h"
#include "pipeline/client.h"
#include "pipeline/held_photo.h"
#include "net/link_check.h"
#include "net/upload_answer.h"
#include "net/upload_request.h"
#include "pipeline/retry_policy.h"
#include "pipeline/upload_settings.h"

namespace vexilo {
namespace {

std::string Setting(const std::map<std::string, std::string>& table, const char* key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

const char* LabelOf(UploadStep step) {
  switch (step) {
    case UploadStep::kReadLocalFile:
      return kLogReadFailed;
    case UploadStep::kCreateBody:
    case UploadStep::kRefusedFile:
      return kLogBodyFailed;
    case UploadStep::kCreateRequest:
    case UploadStep::kRefusedPeer:
    case UploadStep::kSend:
      return kLogRequestFailed;
    case UploadStep::kReadAnswer:
    case UploadStep::kNone:
      break;
  }
  return kLogUploadFailed;
}

}  // namespace

HostSettings HostSettingsFromConfig(const ConfigStore& config) {
  const auto settings = config.GetTable("api");
  return {Setting(settings, "api"), Setting(settings, "uid"), Setting(settings, "token"),
          config.GetString("http_proxy")};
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
      log_path_(std::move(other.log_path_)),
      transient_(other.transient_),
      retry_after_(std::move(other.retry_after_)),
      twin_(std::move(other.twin_)),
      held_(std::move(other.held_)) {}

void PreparedFile::MarkTransient(std::string retry_after) {
  transient_ = true;
  retry_after_ = std::move(retry_after);
}

void PreparedFile::KeepFor(KeptFiles& kept, int64_t id) {
  if (!ours_ || path_.empty() || error_) return;
  if (kept.Keep(id, path_)) ours_ = false;
}

void PreparedFile::StandIn(const std::string& original) {
  log_path_ = original;
  upload_name_ = LastPathElement(original);
}

namespace {

// Writes the row's outcome: its links, or a failure for `reason`, which is kept for a caller
// waiting on the row (the log line was written by the step that failed). An outcome the
// database refuses is held and written by a later run, and the row is not sent again meanwhile.
void Settle(Client& client, const UploadJobKind& kind, int64_t id, const std::optional<UploadedLink>& link,
            const std::string& path, const std::string& reason = {}) {
  if (!link) kind.state(client).failures.Note(id, reason);
  Error error = SaveOutcome(client, *kind.table, id, link);
  if (!error) return;
  if (kind.state(client).unsaved.Hold(id, link)) WriteLog(UploadLogLine(kLogSaveResultFailed, path, error.message()));
}

void Postpone(Client& client, const UploadJobKind& kind, int64_t id, int64_t next_attempt_ms, AttemptEnd end,
              const std::string& path) {
  if (Error error = PostponeRow(client.database(), kind.table->kind, id, next_attempt_ms, end)) {
    WriteLog(UploadLogLine(kLogSaveResultFailed, path, error.message()));
  }
  // Told after the row holds its wait: should the waker be taking an earlier one just now, it
  // either keeps this time or finds it in the row.
  client.NoteDue(next_attempt_ms);
  client.events().RowChanged();
}

// The host asked the job to wait: nothing is sent to it before then.
void PauseJob(Client& client, JobState& job, int64_t until_ms) {
  client.NoteDue(until_ms);
  int64_t seen = job.paused_until_ms.load();
  while (seen < until_ms && !job.paused_until_ms.compare_exchange_weak(seen, until_ms)) {
  }
}

// After an attempt without a result: the row waits, for what Retry-After asks or for the
// back-off of its attempts. False when the row failed instead, after too many "later" answers.
bool WaitAfterAttempt(Client& client, const UploadJobKind& kind, int64_t id, AttemptEnd end,
                      const std::string& retry_after, const std::string& path, const std::string& reason) {
  const int64_t now = client.clock().NowMs();
  Result<RowAttempts> before = ReadRowAttempts(client.database(), kind.table->kind, id);
  const RowAttempts counts = before.value;
  if (end == AttemptEnd::kRefused && counts.refusals + 1 >= kMaxStatusAttempts) {
    WriteLog(UploadLogLine(kLogUploadFailed, path, reason));
    Settle(client, kind, id, std::nullopt, path, reason);
    return false;
  }
  int64_t wait = RetryAfterMs(retry_after, now);
  if (wait >= 0 && end == AttemptEnd::kRefused) PauseJob(client, kind.state(client), now + wait);
  if (wait < 0) wait = RetryWaitMs(static_cast<int>(counts.attempts + 1));
  Postpone(client, kind, id, now + wait, end, path);
  return true;
}

std::vector<WorkerStart> WorkersFor(Client& client, const UploadJobKind& kind, std::vector<PendingRow> rows,
                                    const HostSettings& host) {
  JobState& job = kind.state(client);
  std::vector<WorkerStart> workers;
  workers.reserve(rows.size());
  for (PendingRow& row : rows) {
    // The host has this row's image; only its outcome waits to be written.
    if (job.unsaved.Holds(row.id)) continue;
    workers.push_back({row.id, [&client, &kind, source = std::move(row.source), host, id = row.id] {
                         kind.upload_row(client, source, host, id);
                       }});
  }
  return workers;
}

// The start of every run and batch: what the database refused before is written, and, unless
// the host asked to wait, the due rows are read (nullopt: nothing to do now). A read that
// fails is printed and logged and reads as nothing; with nothing due, the write-ahead log gets back
// what a large change left in it.
std::optional<std::vector<PendingRow>> DueRows(Client& client, const UploadJobKind& kind) {
  JobState& job = kind.state(client);
  job.unsaved.Flush(client, *kind.table);
  if (job.paused_until_ms.load() > client.clock().NowMs()) return std::nullopt;
  Result<std::vector<PendingRow>> rows = kind.table->pending(client);
  if (rows.error) {
    std::cout << rows.error.message() + "\n" << std::flush;
    WriteLog(kLogQueryFailed + rows.error.message());
    return std::vector<PendingRow>{};
  }
  if (rows.value.empty()) client.database().TrimLog();
  return std::move(rows.value);
}

void RunStandard(Client& client, const UploadJobKind& kind) {
  JobState& job = kind.state(client);
  const HostSettings host = HostSettingsFromConfig(client.config());
  ClaimedRows::Snapshot snapshot(job.claimed);
  std::optional<std::vector<PendingRow>> rows = DueRows(client, kind);
  if (!rows) return;
  RunWorkers(job, snapshot, WorkersFor(client, kind, std::move(*rows), host));
}

// Batches of due rows until none is left that this run has not tried yet.
void RunFastBatches(Client& client, const UploadJobKind& kind, int concurrency) {
  JobState& job = kind.state(client);
  std::set<int64_t> tried;
  while (job.taking_rows.load()) {
    const HostSettings host = HostSettingsFromConfig(client.config());
    ClaimedRows::Snapshot snapshot(job.claimed);
    std::optional<std::vector<PendingRow>> rows = DueRows(client, kind);
    if (!rows) return;
    std::vector<PendingRow> fresh;
    for (PendingRow& row : *rows) {
      if (job.claimed.Held(row.id) || !tried.insert(row.id).second) continue;
      fresh.push_back(std::move(row));
    }
    if (fresh.empty()) return;
    RunWorkersAtOnce(job, snapshot, WorkersFor(client, kind, std::move(fresh), host), concurrency);
  }
}

void RunFast(Client& client, const UploadJobKind& kind, int concurrency) {
  JobState& job = kind.state(client);
  job.look_again = true;
  if (job.fast_running.exchange(true)) return;  // the run in progress looks again
  while (true) {
    job.look_again = false;
    RunFastBatches(client, kind, concurrency);
    job.fast_running = false;
    // Asked again while it ran: once more, unless another caller took over meanwhile.
    if (!job.look_again.load() || job.fast_running.exchange(true)) break;
  }
}

}  // namespace

void NoteHashAndFindTwin(Client& client, RowKind kind, int64_t id, const std::string& sha256, const HostSettings& host,
                         PreparedFile& file) {
  if (sha256.empty() || RecordHash(client.database(), kind, id, sha256, /*output=*/false)) return;
  FindTwin(client, kind, id, sha256, host, file);
}

void FindTwin(Client& client, RowKind kind, int64_t id, const std::string& sha256, const HostSettings& host,
              PreparedFile& file) {
  if (!SkipDuplicates(client.config())) return;
  // A few gone links in a row are asked at most; beyond them the image is simply sent again.
  for (int asked = 0; asked < 3; ++asked) {
    Result<std::optional<UploadedTwin>> twin =
        FindUploadedTwin(client.database(), sha256, kind, id, HostKeyOf(host.api, host.uid));
    if (twin.error || !twin.value) return;
    switch (CheckLink(twin.value->link.URL, client.options().timeouts)) {
      case LinkState::kServed:
        file.SetTwin(std::move(*twin.value));
        return;
      case LinkState::kGone:
        if (MarkLinkGone(client.database(), twin.value->kind, twin.value->id)) return;
        break;
      case LinkState::kUnknown:
        return;  // not known to be served: the image goes up again
    }
  }
}

void HashAndFindTwin(Client& client, RowKind kind, int64_t id, const HostSettings& host, PreparedFile& file,
                     int64_t max_bytes) {
  Result<std::string> hash = Sha256OfFile(file.path(), max_bytes);
  if (!hash.error) NoteHashAndFindTwin(client, kind, id, hash.value, host, file);
}

void RunUploadJob(Client& client, const UploadJobKind& kind) {
  const UploadPace pace = CurrentPace(client.config());
  if (pace.fast) {
    RunFast(client, kind, pace.concurrency);
  } else {
    RunStandard(client, kind);
  }
}

void UploadRow(Client& client, const UploadJobKind& kind, const std::string& source, const HostSettings& host,
               int64_t id) {
  JobState& job = kind.state(client);
  if (!job.taking_rows.load()) return;
  if (int64_t until = job.paused_until_ms.load(); until > client.clock().NowMs()) {
    Postpone(client, kind, id, until, AttemptEnd::kNotMade, source);
    return;
  }
  PreparedFile file = kind.prepare(client, source, host, id);
  if (file.error()) {
    if (file.transient()) {
      WaitAfterAttempt(client, kind, id, AttemptEnd::kNoAnswer, file.retry_after(), file.log_path(),
                       file.error().message());
    } else {
      Settle(client, kind, id, std::nullopt, file.log_path(), file.error().message());
    }
    return;
  }
  if (const std::optional<UploadedTwin>& twin = file.twin()) {
    WriteLog(kLogDuplicate + file.log_path() + kLogDuplicateOf + (twin->kind == RowKind::kImage ? kLogDuplicateImage : "URL") +
             kLogDuplicateRecord + std::to_string(twin->id) + kLogDuplicateTaken);
    Settle(client, kind, id, twin->link, file.log_path());
    RecordUploadedTo(client.database(), kind.table->kind, id, HostKeyOf(host.api, host.uid));
    return;
  }
  // The program is ending: what was prepared waits for the next start.
  if (!job.taking_rows.load()) return;
  SentUpload sent = SendAndLogUpload(client, host, file, kind.max_file_bytes);
  switch (sent.outcome) {
    case SentUploadOutcome::kAnswered: {
      std::optional<UploadedLink> link = ParseUploadAnswer(sent.answer);
      if (link) {
        Settle(client, kind, id, link, file.log_path());
        RecordUploadedTo(client.database(), kind.table->kind, id, HostKeyOf(host.api, host.uid));
      } else if (http::IsTransientStatus(sent.status)) {
        const std::string reason = "HTTP " + std::to_string(sent.status) + " after " +
                                   std::to_string(kMaxStatusAttempts) + " attempts: " +
                                   ClippedForLog(sent.answer, kLoggedAnswerBytes);
        if (WaitAfterAttempt(client, kind, id, AttemptEnd::kRefused, sent.retry_after, file.log_path(), reason)) {
          file.KeepFor(job.kept, id);
        }
      } else {
        const std::string answer = ClippedForLog(sent.answer, kLoggedAnswerBytes);
        WriteLog(UploadLogLine(kLogUploadFailed, file.log_path(), answer));
        Settle(client, kind, id, std::nullopt, file.log_path(), "HTTP " + std::to_string(sent.status) + ": " + answer);
      }
      break;
    }
    case SentUploadOutcome::kUnreadable:
    case SentUploadOutcome::kRefused:
      Settle(client, kind, id, std::nullopt, file.log_path(), sent.error.message());
      break;
    case SentUploadOutcome::kNotSent:
      WaitAfterAttempt(client, kind, id, AttemptEnd::kNoAnswer, {}, file.log_path(), sent.error.message());
      file.KeepFor(job.kept, id);
      break;
  }
}

SentUpload SendAndLogUpload(Client& client, const HostSettings& host, const PreparedFile& prepared,
                            int64_t max_file_bytes) {
  SentUpload sent;
  std::optional<PreparedFile> clean;
  if (!KeepLocation(client.config())) {
    Result<std::string> temp = TempFolder();
    Result<std::string> copy{{}, temp.error};
    if (!temp.error) copy = CopyWithoutLocation(prepared.path(), temp.value, max_file_bytes);
    if (copy.error) {
      WriteLog(UploadLogLine(kLogLocationFailed, prepared.log_path(), copy.error.message()));
      sent.outcome = SentUploadOutcome::kRefused;
      sent.error = std::move(copy.error);
      return sent;
    }
    if (!copy.value.empty()) {
      clean.emplace(std::move(copy.value), /*ours=*/true, Error());
      clean->StandIn(prepared.log_path());
    }
  }
  const PreparedFile& file = clean ? *clean : prepared;
  UploadResult result = SendUpload(host.api, host.uid, host.token, file.path(), file.upload_name(), max_file_bytes,
                                   client.options().timeouts);
  if (result.failed_step == UploadStep::kNone) {
    sent.outcome = SentUploadOutcome::kAnswered;
    sent.answer = std::move(result.body);
    sent.status = result.status;
    sent.retry_after = std::move(result.retry_after);
    return sent;
  }
  WriteLog(UploadLogLine(LabelOf(result.failed_step), file.log_path(), result.error.message()));
  switch (result.failed_step) {
    case UploadStep::kReadAnswer:
      sent.outcome = SentUploadOutcome::kUnreadable;
      break;
    case UploadStep::kRefusedFile:
    case UploadStep::kRefusedPeer:
      sent.outcome = SentUploadOutcome::kRefused;
      break;
    default:
      sent.outcome = SentUploadOutcome::kNotSent;
  }
  sent.error = result.error ? result.error : Error("upload failed");
  return sent;
}

bool ApplyUploadAnswer(Client& client, const RowTable& table, const std::string& answer, int64_t id,
                       const std::string& path) {
  std::optional<UploadedLink> image = ParseUploadAnswer(answer);
  if (!image) WriteLog(UploadLogLine(kLogUploadFailed, path, ClippedForLog(answer, kLoggedAnswerBytes)));
  SaveOutcomeOrLog(client, table, id, image, path);
  return image.has_value();
}

void SaveOutcomeOrLog(Client& client, const RowTable& table, int64_t id, const std::optional<UploadedLink>& link,
                      const std::string& path) {
  Error error = SaveOutcome(client, table, id, link);
  if (!error) return;
  // Held like a job's own outcome: the job's next run writes it, and does not send the row again.
  JobState& job = table.kind == RowKind::kUrl ? client.url_job() : client.folder_job();
  if (job.unsaved.Hold(id, link)) WriteLog(UploadLogLine(kLogSaveResultFailed, path, error.message()));
}

std::string UploadLogLine(const char* label, const std::string& path, const std::string& reason) {
  return std::string(label) + path + kLogReason + reason;
}

}  // namespace vexilo
