#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vexilo {

namespace db {
class Database;
}  // namespace db

// One named option, table vx_options.
struct OptionTable {
  int64_t ID = 0;
  std::string Key;
  std::string Value;
  std::string Note;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// Inserts the option the first time, updates every row of the key afterwards.
// Returns the affected-row count (0 when the write failed).
Result<int64_t> OptionSet(db::Database& database, const std::string& key, const std::string& value,
                          const std::optional<std::string>& note = std::nullopt);
// The stored value, or "" when the option is missing or cannot be read.
std::string OptionGet(db::Database& database, const std::string& key);

}  // namespace vexilo
