#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "model/row_attempts.h"
#include "model/uploaded_link.h"

namespace vexilo {

// The SHA-256 a row recorded of its image's bytes as found ('' when none yet).
Result<std::string> StoredHash(RowKind kind, int64_t id);
// Records the hash of the bytes as found, or (output) of the client's rewrite of them.
Error RecordHash(RowKind kind, int64_t id, const std::string& sha256, bool output);

// A row that uploaded these bytes before: state 2 with a link, in either table, found by the
// hash of its bytes as found or of its rewrite. The row asking is never its own match.
struct UploadedTwin {
  RowKind kind = RowKind::kImage;
  int64_t id = 0;
  UploadedLink link;
};
Result<std::optional<UploadedTwin>> FindUploadedTwin(const std::string& sha256, RowKind self_kind, int64_t self_id);

}  // namespace vexilo
