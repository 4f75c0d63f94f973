#include "model/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <iostream>
#include <filesystem>
#include <thread>

#include "base/messages.h"
#include "base/files.h"
#include "base/time_format.h"
#include "model/database.h"
#include "model/schema_upgrade.h"

namespace vexilo {
namespace {

// Tries of the switch to WAL, 100 ms apart.
constexpr int kWalAttempts = 50;
// Tries of a template's copy whose temporary file another starting copy took away.
constexpr int kCopyAttempts = 50;

Error Fatal(Msg lead, const Error& error) { return Error(Text(lead, ProcessLanguage()) + error.message()); }

// A fatal log line, for standard error: the local date and time in front.
StorageStart FatalLog(const std::string& message) {
  return {nullptr, Error(LocalTimeText("%Y/%m/%d %H:%M:%S ") + message), /*fatal_log=*/true};
}

StorageStart Failed(Error line) { return {nullptr, std::move(line), false}; }

}  // namespace

Error CopyWhenMissing(const std::string& live, const std::string& template_path) {
  // A second copy starting at the same moment clears the first one's temporary file as a
  // leftover; whichever links first wins, and the other finds the live file in place.
  for (int attempt = 1;; ++attempt) {
    struct stat info {};
    if (::lstat(live.c_str(), &info) == 0) return {};
    if (errno != ENOENT) return Error(SystemErrorText("stat", live, errno));

    UniqueFd source(::open(template_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source) return Error(SystemErrorText("open", template_path, errno));
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return Error(SystemErrorText("open", template_path, EINVAL));
    }
    const std::string folder = ParentFolder(live);
    // Built up in steps: GCC 12 gives a false -Wrestrict for "." + string&& at -O3.
    std::string prefix = ".";
    prefix += std::filesystem::path(live).filename().string();
    prefix += ".new-";
    ReplacementFile::RemoveLeftovers(folder, prefix);
    ReplacementFile copy(folder, prefix);  // mode 0600
    if (copy.error()) return Error(SystemErrorText("create", copy.path(), copy.error()));
    const CopyFailure copied = CopyAll(source.get(), copy.fd());
    if (copied.error) {
      return Error(copied.reading ? SystemErrorText("read", template_path, copied.error)
                                  : SystemErrorText("write", copy.path(), copied.error));
    }
    if (int err = copy.Sync()) return Error(SystemErrorText("fsync", copy.path(), err));
    if (::link(copy.path().c_str(), live.c_str()) != 0 && errno != EEXIST) {
      if (errno == ENOENT && attempt < kCopyAttempts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // File systems without hard links get a rename, which cannot refuse an existing target.
      if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return Error(SystemErrorText("link", live, errno));
      if (int err = copy.RenameOver(live)) return Error(SystemErrorText("rename", live, err));
    }
    SyncFolder(folder);
    return {};  // the temporary name goes with `copy`
  }
}

Error init_db() {
  // A database of no bytes (a copy cut short, a disk that was full) holds nothing to lose,
  // unless its write-ahead log does: it starts again from the template, as a missing one does.
  struct stat info {};
  struct stat log {};
  const std::string wal = std::string(kDatabasePath) + "-wal";
  if (::lstat(kDatabasePath, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0 &&
      (::lstat(wal.c_str(), &log) != 0 || log.st_size == 0)) {
    ::unlink(kDatabasePath);
  }
  if (Error error = CopyWhenMissing(kDatabasePath, kDatabaseTemplatePath))
    return Fatal(Msg::kReadDatabaseFailed, error);
  return {};
}

Error init_conf(ConfigStore& config) {
  if (Error error = CopyWhenMissing(kConfigPath, kConfigTemplatePath)) return Fatal(Msg::kReadConfigFailed, error);
  if (Error error = config.Load(kConfigPath)) return Fatal(Msg::kReadConfigFailed, error);
  return {};
}

StorageStart InitStorage(ConfigStore& config, const Clock& clock) {
  if (Error error = init_db()) return Failed(error);
  if (Error error = init_conf(config)) return Failed(error);

  auto opened = db::Database::Open(kDatabasePath, clock);
  if (opened.error) return Failed(opened.error);
  db::Database& database = *opened.value;
  // A database of another program (or an empty one) would fail every list and scan later.
  try {
    db::Database::Lease check = database.Acquire();
    db::Statement tables(*check, R"(SELECT count(*) FROM "sqlite_master" WHERE "type" = 'table' AND "name" IN
                                     ('vx_tasks', 'vx_datas', 'vx_urls', 'vx_options'))");
    if (!tables.Step() || tables.Int(0) != 4) {
      return Failed(Fatal(
          Msg::kReadDatabaseFailed,
          Error(std::string(kDatabasePath) + " lacks the client's tables (vx_tasks, vx_datas, vx_urls, vx_options); "
                                             "move it away and start again to begin with an empty database")));
    }
  } catch (const std::exception& e) {
    return FatalLog(std::string("Failed to read the database's tables: ") + e.what());
  }
  std::cout << "Database connection succeeded!" << std::endl;

  std::optional<db::Database::Lease> lease;
  try {
    lease.emplace(database.Acquire());
  } catch (const std::exception& e) {
    return FatalLog(std::string("Failed to get SQL DB: ") + e.what());
  }
  // Two copies started together both get here before the single-copy guard. Switching the
  // journal needs the database to itself, and SQLite answers "locked" at once, without its
  // busy timeout, when two connections would otherwise wait on each other; short retries,
  // for up to five seconds, let the first finish.
  for (int attempt = 1;; ++attempt) {
    try {
      (*lease)->Exec("PRAGMA journal_mode=WAL;");
      break;
    } catch (const std::exception& e) {
      if (attempt == kWalAttempts) return FatalLog(std::string("Failed to enable WAL mode: ") + e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  try {
    // Older databases gain the columns and indexes added since. This is also the start's one
    // write: a database that cannot be written (read-only, held by another program past the
    // busy timeout) would lose every upload result later, so the start ends here instead.
    db::UpgradeSchema(**lease);
  } catch (const std::exception& e) {
    return Failed(
        Fatal(Msg::kWriteDatabaseFailed, Error(std::string(kDatabasePath) + " cannot be written (" + e.what() +
                                               "); make it writable by this user and close other programs using it")));
  }
  lease.reset();
  return {std::move(opened.value), {}, false};
}

}  // namespace vexilo
