#include "pipeline/quick_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/limits.h"
#include "base/messages.h"
#include "base/time_format.h"
#include "image/photo_file.h"
#include "image/sniff.h"
#include "model/image_rows.h"
#include "model/row_attempts.h"
#include "pipeline/client.h"
#include "pipeline/folder_job.h"
#include "pipeline/scan.h"
#include "pipeline/scanned_file.h"
#include "pipeline/worker_threads.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;

constexpr int kParallel = 4;
// Rows whose next attempt comes later than this after the start are left to the folder job.
constexpr int64_t kRetryWindowMs = 60000;
constexpr auto kRetryWindow = 60s;
// Room for " (9999)" within the 255 bytes a file name may have.
constexpr size_t kMaxNameBytes = 240;
constexpr int kMaxNumber = 9999;

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return CleanPath(std::string(cwd ? cwd.get() : ".") + "/" + path);
}

// The last element of a name as a sender gave it, fit to be a file name here.
std::string SafeName(const std::string& given) {
  std::string name = SafeFileName(LastPathElement(given), kMaxNameBytes);
  return name.empty() || name == "." || name == ".." ? "image" : name;
}

// "a.png" as the n-th of its name: "a (n).png"; the first keeps its name.
std::string Numbered(const std::string& name, int n) {
  if (n == 1) return name;
  const size_t dot = name.rfind('.');
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

struct KeptImage {
  std::string name;
  std::string path;
  FileIdentity identity;
};

// Writes the bytes into the folder under the name, or under the first numbered name that is
// free; a name is never taken from another file, also not from one another adder is writing.
Result<KeptImage> Keep(const std::string& folder, const std::string& name, const std::vector<unsigned char>& bytes) {
  for (int n = 1; n <= kMaxNumber; ++n) {
    KeptImage kept{Numbered(name, n), "", {}};
    kept.path = folder + "/" + kept.name;
    UniqueFd out(::open(kept.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) {
      if (errno == EEXIST) continue;
      return {{}, Error(SystemErrorText("create", kept.path, errno))};
    }
    int err = WriteAll(out.get(), bytes.data(), bytes.size());
    struct stat info {};
    if (!err && ::fstat(out.get(), &info) != 0) err = errno;
    if (!err) err = out.Close();
    if (err) {
      ::unlink(kept.path.c_str());
      return {{}, Error(SystemErrorText("write", kept.path, err))};
    }
    kept.identity = IdentityOf(info);
    return {std::move(kept), {}};
  }
  return {{}, Error("create " + folder + "/" + name + ": every numbered name is taken")};
}

// The image's bytes after the checks that refuse it; the reason when refused.
Result<std::vector<unsigned char>> ReadImage(const std::string& path) {
  if (path.empty() || path.front() != '/') return {{}, ErrorOf(Msg::kNotAbsolute)};
  // The system would read the path only up to the NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) return {{}, ErrorOf(Msg::kNulInPath)};
  // Without blocking: a FIFO under an image's name must not hold the request.
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return {{}, ErrorOf(Msg::kFileMissing)};
    return {{}, Error(SystemErrorText("open", path, errno))};
  }
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return {{}, Error(SystemErrorText("stat", path, errno))};
  if (!S_ISREG(info.st_mode)) return {{}, ErrorOf(Msg::kNotRegular)};
  if (info.st_size > kMaxImageFileBytes) return {{}, ErrorOf(Msg::kImageTooLarge)};
  unsigned char head[image::kSniffBytes] = {};
  if (ReadFullyAt(in.get(), head, sizeof head, 0) < 0) return {{}, Error(SystemErrorText("read", path, errno))};
  if (!image::IsHostedImage(head)) return {{}, ErrorOf(Msg::kNotImage)};
  std::vector<unsigned char> bytes;
  if (Error error = image::ReadWholePhoto(in.get(), path, &bytes)) return {{}, error};
  return {std::move(bytes), {}};
}

// The rows by id; the ids are those of one insert, so they follow each other.
std::map<int64_t, DataTable> ReadRows(db::Database& database, int64_t task_id, const std::vector<int64_t>& ids) {
  std::map<int64_t, DataTable> states;
  Result<std::vector<DataTable>> rows =
      FindDataByTask(database, task_id, /*uploaded_only=*/false, ids.front() - 1, ids.back() - ids.front() + 1);
  for (DataTable& row : rows.value) states[row.ID] = std::move(row);
  return states;
}

// Sends the rows again as their waits for a next attempt pass, while those fall within the
// retry window. A row is sent again only after a worker postponed it anew: one that a run of
// the folder job holds, or whose postponement was not recorded, is waited for, not sent twice.
// Between looks it sleeps until a worker settles or postpones a row, or a row's wait passes.
void WaitForRetries(Client& client, int64_t task_id, const std::vector<int64_t>& ids, int64_t start_ms) {
  std::map<int64_t, int64_t> sent_at_next;  // the row's next attempt when it was last sent
  for (int64_t id : ids) sent_at_next[id] = 0;
  const auto deadline = std::chrono::steady_clock::now() + kRetryWindow;
  while (client.TakingRows() && std::chrono::steady_clock::now() < deadline) {
    const uint64_t seen = client.events().RowChanges();
    const std::map<int64_t, DataTable> states = ReadRows(client.database(), task_id, ids);
    const int64_t now_ms = client.clock().NowMs();
    std::vector<int64_t> due;
    bool waiting = false;
    int64_t wake_ms = INT64_MAX;
    for (int64_t id : ids) {
      auto found = states.find(id);
      if (found == states.end() || found->second.State != row_state::kPending) continue;
      Result<RowAttempts> attempts = ReadRowAttempts(client.database(), RowKind::kImage, id);
      const int64_t next = attempts.value.next_attempt_ms;
      if (attempts.error || next > start_ms + kRetryWindowMs) continue;
      waiting = true;
      if (next == sent_at_next[id]) continue;  // a worker has it: its settling wakes this
      if (next <= now_ms) {
        sent_at_next[id] = next;
        due.push_back(id);
      } else {
        wake_ms = std::min(wake_ms, next);
      }
    }
    if (!waiting) return;
    if (!due.empty()) {
      UploadImageRowsNow(client, due, kParallel);
      continue;
    }
    auto until = deadline;
    if (wake_ms != INT64_MAX)
      until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(wake_ms - now_ms));
    client.events().WaitForRowChange(seen, until);
  }
}

}  // namespace

std::vector<QuickOutcome> UploadImagesNow(Client& client, const std::vector<QuickImage>& images, Language language) {
  const int64_t start_ms = client.clock().NowMs();
  std::vector<QuickOutcome> outcomes(images.size());
  const std::string folder =
      Absolute(client.options().quick_folder) + "/" + LocalTimeText("%Y-%m-%d", client.clock().Now());

  // Each image is checked and kept in the day's folder before any row is written.
  std::vector<size_t> kept_items;
  std::vector<DataTable> rows;
  std::vector<std::string> kept_paths;
  Error folder_error;
  bool folder_made = false;
  for (size_t i = 0; i < images.size(); ++i) {
    const QuickImage& image = images[i];
    QuickOutcome& outcome = outcomes[i];
    outcome.name = SafeName(image.name.empty() ? image.path : image.name);
    outcome.given_name = outcome.name;
    if (!image.refusal.empty()) {
      outcome.error = image.refusal;
      continue;
    }
    Result<std::vector<unsigned char>> bytes = ReadImage(image.path);
    if (bytes.error) {
      outcome.error = TextOf(bytes.error, language);
      continue;
    }
    if (!folder_made && !folder_error) {
      folder_error = MakeFolders(folder);
      folder_made = !folder_error;
    }
    if (folder_error) {
      outcome.error = folder_error.message();
      continue;
    }
    Result<KeptImage> kept = Keep(folder, outcome.name, bytes.value);
    if (kept.error) {
      outcome.error = kept.error.message();
      continue;
    }
    outcome.name = kept.value.name;
    DataTable row;
    row.FullPath = kept.value.path;
    row.Size = kept.value.identity.size;
    row.FileDev = kept.value.identity.dev;
    row.FileIno = kept.value.identity.ino;
    row.FileMtimeNs = kept.value.identity.mtime_ns;
    if (kept.value.name != outcome.given_name) row.LinkName = outcome.given_name;
    rows.push_back(std::move(row));
    kept_paths.push_back(kept.value.path);
    kept_items.push_back(i);
  }
  if (rows.empty()) return outcomes;

  Result<std::string> real_path = RealPath(folder);
  Result<AddedImages> added;
  if (real_path.error) {
    added.error = real_path.error;
  } else {
    added = AddImagesToFolderTask(client.database(), folder, real_path.value, std::move(rows));
  }
  if (added.error) {
    // No row stands for them: the copies would be kept for nothing.
    for (const std::string& path : kept_paths) ::unlink(path.c_str());
    for (size_t i : kept_items) outcomes[i].error = Text(Msg::kSaveFailedBecause, language) + added.error.message();
    return outcomes;
  }

  const std::vector<int64_t>& ids = added.value.ids;
  UploadImageRowsNow(client, ids, kParallel);
  WaitForRetries(client, added.value.task.ID, ids, start_ms);

  const std::map<int64_t, DataTable> states = ReadRows(client.database(), added.value.task.ID, ids);
  for (size_t k = 0; k < kept_items.size(); ++k) {
    QuickOutcome& outcome = outcomes[kept_items[k]];
    auto found = states.find(ids[k]);
    if (found == states.end()) {
      outcome.error = Text(Msg::kUploadFailedSeeLog, language);
      continue;
    }
    outcome.state = found->second.State;
    outcome.link = found->second.Link;
    if (outcome.state == row_state::kPending) outcome.error = Text(Msg::kRetryLater, language);
    if (outcome.state == row_state::kFailed) {
      // The reason the worker met; a row that failed elsewhere (a folder job's run) has none here.
      std::string reason = client.folder_job().failures.Take(ids[k]);
      outcome.error = reason.empty() ? Text(Msg::kUploadFailedSeeLog, language)
                                     : Text(Msg::kUploadFailedColon, language) + reason;
    }
  }
  return outcomes;
}

}  // namespace vexilo
