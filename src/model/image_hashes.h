#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "model/row_attempts.h"
#include "model/uploaded_link.h"

namespace vexilo {

namespace db {
class Database;
}  // namespace db

// The SHA-256 a row recorded of its image's bytes as found ('' when none yet).
Result<std::string> StoredHash(db::Database& database, RowKind kind, int64_t id);
// Records the hash of the bytes as found, or (output) of the client's rewrite of them.
Error RecordHash(db::Database& database, RowKind kind, int64_t id, const std::string& sha256, bool output);

// Records where the row's image went: the upload address and the UID, as HostKeyOf makes them.
Error RecordUploadedTo(db::Database& database, RowKind kind, int64_t id, const std::string& host_key);
// The upload address and the account, which together name the host's store an image is in.
std::string HostKeyOf(const std::string& api, const std::string& uid);

// A row that uploaded these bytes before to the same host and account: state 2 with a link
// not known to be gone, in either table, found by the hash of its bytes as found or of its
// rewrite. The row asking is never its own match; rows of older clients, whose host is not
// recorded, are no match either.
struct UploadedTwin {
  RowKind kind = RowKind::kImage;
  int64_t id = 0;
  UploadedLink link;
};
Result<std::optional<UploadedTwin>> FindUploadedTwin(db::Database& database, const std::string& sha256,
                                                     RowKind self_kind, int64_t self_id, const std::string& host_key);
// Marks a row whose link the host no longer serves: it is never offered as a twin again.
Error MarkLinkGone(db::Database& database, RowKind kind, int64_t id);

}  // namespace vexilo
