#include "support/test_database.h"

#include <sqlite3.h>

#include <stdexcept>

#include "model/database.h"

namespace vexilo::test {

std::filesystem::path TemplateDatabase() {
  return std::filesystem::path(VEXILO_BINARY_DIR) / "stage" / "data" / "db" / "vexilo_simple.db3";
}

TestDatabase::TestDatabase() {
  std::filesystem::copy_file(TemplateDatabase(), path());
  auto opened = db::Database::Open(path().string());
  if (opened.error) throw std::runtime_error(opened.error.message());
  db::SetHandle(opened.value);
  db::Handle().Acquire()->Exec("PRAGMA journal_mode=WAL;");
}

TestDatabase::~TestDatabase() { db::SetHandle(nullptr); }

std::string TestDatabase::Query(const std::string& sql) const { return QueryDatabase(path(), sql); }

std::string QueryDatabase(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string result;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return result;
}

}  // namespace vexilo::test
