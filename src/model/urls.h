#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/uploaded_link.h"

namespace vexilo {

namespace db {
class Database;
}  // namespace db

// One submitted remote image URL, table vx_urls. State: a row_state value.
struct VXUrl {
  int64_t ID = 0;
  std::string OriginURL;
  UploadedLink Link;  // empty until uploaded
  int64_t State = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

void to_json(nlohmann::json& json, const VXUrl& row);

inline constexpr int64_t kUrlPageSize = 13;

struct UrlPage {
  std::vector<VXUrl> rows;
  int64_t count = 0;
};

// Stores one pending row per non-empty line of the text, all in one transaction.
Error InsertURLS(db::Database& database, const std::string& text);
Result<UrlPage> FetchUrls(db::Database& database, int64_t page);
Error UpdateURLById(db::Database& database, int64_t id, const VXUrl& values);
// The 10 oldest pending rows (row_state::kPending).
Result<std::vector<VXUrl>> FindURLTableByState(db::Database& database);
Result<VXUrl> FindURLTableById(db::Database& database, int64_t id);
// Turns today's failed rows (created 00:00:01 to 23:59:59 local time) back to pending.
Error ResetStateByDate(db::Database& database);

}  // namespace vexilo
