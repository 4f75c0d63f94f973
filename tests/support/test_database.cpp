/*
 * Gives each test its own copy of the template database, a client on it and a clock the test can
 * set. The constructor copies the file and leaves the rest to Restart, which can later replace the
 * client on the same file. QueryDatabase goes around the client with its own SQLite connection.
 */
#include "support/test_database.h"

#include <sqlite3.h>

#include <stdexcept>

namespace vexilo::test {

std::filesystem::path TemplateDatabase() {
  return std::filesystem::path(VEXILO_BINARY_DIR) / "stage" / "data" / "db" / "vexilo_simple.db3";
}

int64_t TestClock::NowMs() const {
  // Loaded once, so that a Set in between cannot have the unset marker multiplied as if it were a
  // time.
  const int64_t fixed = fixed_.load();
  return fixed == kUnset ? Clock::NowMs() : fixed * 1000;
}

void TestClock::Set(std::optional<int64_t> unix_seconds) {
  // Stored before Moved, so that the threads it wakes read the new time.
  fixed_.store(unix_seconds.value_or(kUnset));
  Moved();
}

TestDatabase::TestDatabase(ClientOptions options) {
  std::filesystem::copy_file(TemplateDatabase(), path());
  Restart(std::move(options));
}

TestDatabase::~TestDatabase() = default;

void TestDatabase::Restart(ClientOptions options) {
  // The old client is gone before the new one opens the file.
  client_.reset();
  if (options.clock == nullptr) options.clock = &clock_;
  client_ = std::make_unique<Client>(std::move(options));
  if (Error error = client_->OpenDatabase(path().string())) throw std::runtime_error(error.message());
}

ClientOptions Options(std::chrono::milliseconds pace, http::TransferTimeouts timeouts, std::string quick_folder) {
  ClientOptions options;
  options.worker_pace = pace;
  options.timeouts = timeouts;
  options.quick_folder = std::move(quick_folder);
  return options;
}

std::string TestDatabase::Query(const std::string& sql) const { return QueryDatabase(path(), sql); }

std::string QueryDatabase(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string result;
  // Without the create flag a missing file fails to open instead of appearing as an empty
  // database.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      // SQL NULL comes back as a null pointer and becomes empty text. The copy is made before
      // finalize, which frees the column's memory.
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return result;
}

}  // namespace vexilo::test
