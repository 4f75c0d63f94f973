#include "pipeline/scanned_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "model/database.h"

namespace vexilo {
namespace {

// Nanoseconds as Unix seconds with nine decimals.
std::string UnixSecondsText(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(ns / 1000000000),
                static_cast<long long>(ns % 1000000000 < 0 ? -(ns % 1000000000) : ns % 1000000000));
  return text;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& info) {
  // dev_t and ino_t are unsigned 64-bit; they are stored as SQLite's signed integers, and the
  // same cast on both sides keeps the comparison exact.
  return {static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

Result<ScannedFile> ReadScannedFile(db::Database& database, int64_t id) {
  ScannedFile file;
  bool found = false;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT "file_dev", "file_ino", "size", "file_mtime_ns", "prepared"
                                       FROM "vx_datas" WHERE "id" = ?)");
    query.Bind(1, id);
    if (!query.Step()) return;
    found = true;
    file.identity = {query.Int(0), query.Int(1), query.Int(2), query.Int(3)};
    file.prepared = query.Int(4) != 0;
  });
  if (error) return {{}, error};
  if (!found) return {{}, Error("no image row " + std::to_string(id))};
  return {file, {}};
}

namespace {

Error RecordFile(db::Database& database, int64_t id, const FileIdentity& identity, bool prepared) {
  return db::Try(database, [&](db::Connection& connection) {
    db::Statement update(connection, R"(UPDATE "vx_datas" SET "file_dev" = ?, "file_ino" = ?, "size" = ?,
                                          "file_mtime_ns" = ?, "prepared" = ?, "updated_at" = ? WHERE "id" = ?)");
    update.Bind(1, identity.dev)
        .Bind(2, identity.ino)
        .Bind(3, identity.size)
        .Bind(4, identity.mtime_ns)
        .Bind(5, int64_t{prepared ? 1 : 0})
        .Bind(6, database.clock().Now())
        .Bind(7, id);
    update.Run();
  });
}

}  // namespace

Error RecordRewrittenFile(db::Database& database, int64_t id, const FileIdentity& identity) {
  return RecordFile(database, id, identity, true);
}

Error RecordChangedFile(db::Database& database, int64_t id, const FileIdentity& identity) {
  return RecordFile(database, id, identity, false);
}

Error CheckUnchangedSinceScan(const std::string& path, const FileIdentity& recorded) {
  // Rows of older clients carry a size but no identity: nothing to compare.
  if (recorded.dev == 0 && recorded.ino == 0 && recorded.mtime_ns == 0) return {};
  const std::string changed = "the file changed after the scan: ";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Error(changed + SystemErrorText("stat", path, errno));
  const FileIdentity now = IdentityOf(info);
  std::vector<std::string> differences;
  if (now.dev != recorded.dev || now.ino != recorded.ino) {
    differences.push_back("another file is under its name (device " + std::to_string(now.dev) + ", inode " +
                          std::to_string(now.ino) + "; scanned: device " + std::to_string(recorded.dev) + ", inode " +
                          std::to_string(recorded.ino) + ")");
  }
  if (now.size != recorded.size) {
    differences.push_back("size " + std::to_string(now.size) + " bytes, scanned " + std::to_string(recorded.size));
  }
  if (now.mtime_ns != recorded.mtime_ns) {
    differences.push_back("modified at " + UnixSecondsText(now.mtime_ns) + ", scanned " +
                          UnixSecondsText(recorded.mtime_ns));
  }
  if (differences.empty()) return {};
  std::string text = changed;
  for (size_t i = 0; i < differences.size(); ++i) text += (i ? "; " : "") + differences[i];
  return Error(text);
}

}  // namespace vexilo
