#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/row_attempts.h"
#include "model/uploaded_link.h"

namespace vexilo {

// A row an upload job takes: its id, and where its file comes from (a local path or a
// remote URL).
struct PendingRow {
  int64_t id = 0;
  std::string source;
};

// The table one upload job works on: how it reads its batch and writes an outcome. Plain
// function pointers, so the two tables are constants that no exit-time destructor can take
// away from a run still in progress.
struct RowTable {
  // The oldest pending rows, as many as one run takes.
  Result<std::vector<PendingRow>> (*pending)();
  Error (*mark_failed)(int64_t id);
  Error (*mark_uploaded)(int64_t id, const UploadedLink& link);
  // Which table, for the attempts of its rows.
  RowKind kind;
};

// The image rows of scanned folders (20 a run) and the pasted URL rows (10 a run).
extern const RowTable kImageRows;
extern const RowTable kUrlRows;

// Marks the row failed; a failed write is printed, as every row write of the jobs is, and
// returned.
Error MarkFailed(const RowTable& table, int64_t id);
Error MarkUploaded(const RowTable& table, int64_t id, const UploadedLink& link);

}  // namespace vexilo
