#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/row_attempts.h"
#include "model/uploaded_link.h"

namespace vexilo {

class Client;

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
  Result<std::vector<PendingRow>> (*pending)(Client& client);
  // State 1.
  Error (*mark_failed)(Client& client, int64_t id);
  // The answer's links and state 2.
  Error (*mark_uploaded)(Client& client, int64_t id, const UploadedLink& link);
  // Which table, for the attempts of its rows.
  RowKind kind;
};

// The image rows of scanned folders (20 a run) and the pasted URL rows (10 a run).
extern const RowTable kImageRows;
extern const RowTable kUrlRows;

// Writes the row's outcome: the link and state 2, or state 1 (nullopt).
Error SaveOutcome(Client& client, const RowTable& table, int64_t id, const std::optional<UploadedLink>& link);

}  // namespace vexilo
