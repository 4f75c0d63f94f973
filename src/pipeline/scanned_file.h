#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

struct stat;

namespace vexilo {

namespace db {
class Database;
}  // namespace db

// Which file a path led to, and in what state: device, inode, size in bytes and modification
// time in nanoseconds. A file replaced by another under the same name, or rewritten, has
// another identity.
struct FileIdentity {
  int64_t dev = 0, ino = 0, size = 0, mtime_ns = 0;
};

FileIdentity IdentityOf(const struct stat& info);

// The identity the scan recorded for an image row (all zero for rows of older clients),
// and whether the file on disk is already the client's own recompression (column prepared).
struct ScannedFile {
  FileIdentity identity;
  bool prepared = false;
};

// An id that names no image row is an error.
Result<ScannedFile> ReadScannedFile(db::Database& database, int64_t id);
// Records a new identity after the client itself rewrote the file (replace mode), with
// prepared = 1, so that the next attempt takes the file as it now is.
Error RecordRewrittenFile(db::Database& database, int64_t id, const FileIdentity& identity);
// Records the identity of a file the user changed while the client worked on it, with
// prepared = 0, so that the next attempt takes the new content as if the scan had found it.
Error RecordChangedFile(db::Database& database, int64_t id, const FileIdentity& identity);
// Error when the file at `path` is not the one the scan recorded (another device, inode,
// size or modification time, or gone); none when it matches or nothing was recorded. The
// error's text says the file changed after the scan and what differs.
Error CheckUnchangedSinceScan(const std::string& path, const FileIdentity& recorded);

}  // namespace vexilo
