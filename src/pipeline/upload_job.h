#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "model/image_hashes.h"
#include "net/http_client.h"
#include "pipeline/row_tables.h"
#include "pipeline/worker_threads.h"

namespace vexilo {

class Client;
class ConfigStore;
struct HeldPhoto;

// The image host settings a run uploads with.
struct HostSettings {
  std::string api;
  std::string uid;
  std::string token;
  std::string proxy;  // of the downloads: the setting "http_proxy"
};

// The configuration table "api" and the downloads' proxy, read once per run.
HostSettings HostSettingsFromConfig(const ConfigStore& config);

// A row's file made ready for its upload. A file the preparation made for the upload (a
// download) is removed when this ends, whichever way the upload went; a partial one too.
class PreparedFile {
 public:
  PreparedFile(std::string path, bool ours, Error error)
      : path_(std::move(path)), ours_(ours), error_(std::move(error)) {}
  ~PreparedFile();
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  PreparedFile& operator=(PreparedFile&&) = delete;

  const std::string& path() const noexcept { return path_; }
  const Error& error() const noexcept { return error_; }
  // A copy stands in for the original: it is sent under the original's file name, and the log
  // lines name the original.
  void StandIn(const std::string& original);
  const std::string& upload_name() const noexcept { return upload_name_; }
  const std::string& log_path() const noexcept { return log_path_.empty() ? path_ : log_path_; }
  // A failed preparation that may pass by itself (a download without an answer): the row
  // waits and is tried again instead of failing.
  void MarkTransient(std::string retry_after);
  bool transient() const noexcept { return transient_; }
  const std::string& retry_after() const noexcept { return retry_after_; }
  // A file of ours, kept for the row's next attempt instead of removed.
  bool ours() const noexcept { return ours_; }
  void KeepFor(KeptFiles& kept, int64_t id);
  // The same bytes were uploaded before by that row: its links are taken and nothing is sent.
  void SetTwin(UploadedTwin twin) { twin_ = std::move(twin); }
  const std::optional<UploadedTwin>& twin() const noexcept { return twin_; }
  // The path names a photo held open (see HeldPhoto), which stays open while this lives.
  void Hold(std::shared_ptr<const HeldPhoto> photo) { held_ = std::move(photo); }

 private:
  std::string path_;
  bool ours_ = false;
  Error error_;
  std::string upload_name_;
  std::string log_path_;
  bool transient_ = false;
  std::string retry_after_;
  std::optional<UploadedTwin> twin_;
  std::shared_ptr<const HeldPhoto> held_;
};

// `sha256` is recorded as the hash of the row's file as found and, when duplicates are
// skipped, the row that uploaded the same bytes before to this host and account is set on the
// file, once its link was found still served (a link found gone is marked so and the next
// such row is asked). A failure to record only loses the hash: the upload goes on. An empty
// hash (none could be taken) does nothing.
void NoteHashAndFindTwin(Client& client, RowKind kind, int64_t id, const std::string& sha256, const HostSettings& host,
                         PreparedFile& file);
// The twin lookup alone, for a hash recorded with the row before.
void FindTwin(Client& client, RowKind kind, int64_t id, const std::string& sha256, const HostSettings& host,
              PreparedFile& file);
// The same after reading the file for its hash, for a file that is not read otherwise before
// it is sent; a failure to read it only loses the hash.
void HashAndFindTwin(Client& client, RowKind kind, int64_t id, const HostSettings& host, PreparedFile& file,
                     int64_t max_bytes);

// What one upload job names; the run and the worker are the same for both jobs.
struct UploadJobKind {
  JobState& (*state)(Client& client);
  const RowTable* table;
  // The job's worker for one row; it calls UploadRow with this kind.
  void (*upload_row)(Client& client, const std::string& source, const HostSettings& host, int64_t id);
  // Makes the row's file ready (compression, or a download) and logs its own failure.
  PreparedFile (*prepare)(Client& client, const std::string& source, const HostSettings& host, int64_t id);
  // The largest file the upload sends.
  int64_t max_file_bytes;
};

// One run of a job: writes the outcomes the database refused before, reads the host settings
// and the batch of pending rows that are due, then starts one worker a row, one a second,
// skipping rows that a worker of an overlapping run holds, and waits until no worker of the
// job runs. While the host asked to wait (Retry-After) the run starts nothing.
//
// At the fast pace (see CurrentPace) a run instead takes the due rows batch after batch,
// `concurrency` uploads at once without a pause, until no row is due, and never sends a row
// twice in one run.
void RunUploadJob(Client& client, const UploadJobKind& kind);

// One worker: prepares the row's file, sends it and records the outcome in the row. A failed
// preparation fails the row. An attempt without a result (no answer, or an answer saying
// "later") leaves the row pending with a wait before its next attempt, growing with each
// attempt; after kMaxStatusAttempts answers saying "later" the row fails.
void UploadRow(Client& client, const UploadJobKind& kind, const std::string& source, const HostSettings& host,
               int64_t id);

// How a sent upload ended, for the worker to record in its row.
enum class SentUploadOutcome {
  kAnswered,    // the whole answer arrived: apply it
  kNotSent,     // no answer, or nothing could be sent: the row stays pending
  kUnreadable,  // the answer began but broke off: the row fails
  kRefused,     // the file cannot be sent at all (not a regular file, too large): the row fails
};

struct SentUpload {
  SentUploadOutcome outcome = SentUploadOutcome::kNotSent;
  std::string answer;
  int status = 0;
  std::string retry_after;
  Error error;
};

// Sends the file to the upload address and logs a failure with the line of its step. Every
// road to the host passes here, so each sends the same copy: without the photo's location
// unless the user keeps it (see CopyWithoutLocation), made just before the request and removed
// after it. A file the cleaning refuses (no kind it knows, a structure it cannot follow) is
// not sent, and is kRefused.
SentUpload SendAndLogUpload(Client& client, const HostSettings& host, const PreparedFile& file,
                            int64_t max_file_bytes);

// Applies an upload answer to the row: state 2 and the links, or state 1 and the whole
// answer in the log. The path serves only the log line.
// True when the answer was applied as an upload.
bool ApplyUploadAnswer(Client& client, const RowTable& table, const std::string& answer, int64_t id,
                       const std::string& path);
// Writes the outcome of a row sent outside a job's run (the retry of one URL); a write the
// database refuses is logged against the path and held for the job of the row's table.
void SaveOutcomeOrLog(Client& client, const RowTable& table, int64_t id, const std::optional<UploadedLink>& link,
                      const std::string& path);

// How much of a host's answer a log line carries; the rest is marked as cut.
inline constexpr size_t kLoggedAnswerBytes = 2048;

// label + path + kLogReason + reason, the form of every upload log line.
std::string UploadLogLine(const char* label, const std::string& path, const std::string& reason);

}  // namespace vexilo
