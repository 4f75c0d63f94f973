/*
 * Runs SQL on a pool of SQLite connections, at most max_connections_ of them. Acquire hands out an
 * idle connection or opens one, and the Lease puts it back when destroyed, so statements and
 * transactions on it must end before the lease does. The connections share one count of waiting
 * writers: a foreground connection that meets a lock raises it, and a transaction begun with a
 * turn other than kNow first waits for that count to fall to zero, within the busy time-out.
 */
#include "model/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <thread>

namespace vexilo::db {

int Connection::OnBusy(void* self, int attempts) {
  auto* connection = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite passes 0 at the start of each wait, so the clock restarts here. One statement may wait
  // more than once; counted_ keeps that to a single Add, matching the single Done.
  if (attempts == 0) {
    connection->busy_since_ = now;
    if (connection->waiting_writers_ && !connection->background_ && !connection->counted_) {
      connection->waiting_writers_->Add();
      connection->counted_ = true;
    }
  }
  const auto timeout = std::chrono::milliseconds(Database::kBusyTimeoutMs);
  const auto waited = now - connection->busy_since_;
  // 0 gives up, and the SQLite call fails as busy; 1 has SQLite try the lock again.
  if (waited >= timeout) return 0;
  // A background connection yields only for what is left of its time: with a time-out of 5000 ms
  // and 1200 gone, at most 3800.
  if (connection->background_ && connection->waiting_writers_) {
    connection->waiting_writers_->WaitForZeroFor(
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout - waited));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(Database::kBusyStepMs));
  return 1;
}

// Called before the result code is checked, so a failed statement leaves the count too. A count
// left raised would hold background transactions back for nothing.
void Connection::DoneWaiting() {
  if (!counted_) return;
  counted_ = false;
  waiting_writers_->Done();
}

Connection::Connection(const std::string& path, WaitingWriters* waiting) : waiting_writers_(waiting) {
  // No SQLITE_OPEN_CREATE: the live database is always copied from its template first.
  int rc = sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which owns the message: the text is copied
    // before the close frees it.
    std::string message = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
    sqlite3_close(handle_);
    handle_ = nullptr;
    throw DbError("unable to open database file " + path + ": " + message);
  }
  sqlite3_extended_result_codes(handle_, 1);
  // Writers from many threads wait for each other instead of failing with SQLITE_BUSY.
  sqlite3_busy_handler(handle_, &Connection::OnBusy, this);
  try {
    Exec("PRAGMA cache_size=" + std::to_string(Database::kCacheSizePages) + ";");
    // Reads map the file: the pages they touch belong to the operating system's cache,
    // shared and reclaimable, instead of each connection's private copy.
    Exec("PRAGMA mmap_size=" + std::to_string(Database::kMmapBytes) + ";");
    Exec("PRAGMA journal_size_limit=" + std::to_string(Database::kJournalLimitBytes) + ";");
  } catch (...) {
    // The destructor does not run when the constructor throws, so the handle is closed here.
    sqlite3_close(handle_);
    handle_ = nullptr;
    throw;
  }
}

Connection::~Connection() { sqlite3_close(handle_); }

void Connection::Exec(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec wants a terminated string, which a string_view need not be.
  std::string text(sql);
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  DoneWaiting();
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DbError(error);
  }
}

int64_t Connection::LastInsertId() const { return sqlite3_last_insert_rowid(handle_); }

Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  // Preparing may read the schema, and so may have waited for a lock.
  connection_.DoneWaiting();
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(connection.handle()));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Check(int rc) const {
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(connection_.handle()));
}

Statement& Statement::Bind(int index, int64_t value) {
  Check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go before Step. A view
  // with a null data pointer binds NULL.
  Check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  connection_.DoneWaiting();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(sqlite3_errmsg(connection_.handle()));
}

// The count is that of the connection's latest INSERT, UPDATE or DELETE; after another kind of
// statement it still tells of the earlier one.
int64_t Statement::Run() {
  while (Step()) {
  }
  return sqlite3_changes64(connection_.handle());
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // NULL reads as empty text, so callers cannot tell the two apart.
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// IMMEDIATE takes the write lock at the start, so the wait for other writers falls here and not
// halfway through the work.
Transaction::Transaction(Connection& connection, Turn turn) : connection_(connection) {
  if (turn == Turn::kNow || !connection_.waiting_writers_) {
    connection_.Exec("BEGIN IMMEDIATE");
    return;
  }
  connection_.waiting_writers_->WaitForZeroFor(std::chrono::milliseconds(Database::kBusyTimeoutMs));
  connection_.background_ = true;
  try {
    connection_.Exec("BEGIN IMMEDIATE");
  } catch (...) {
    // The connection goes back to the pool, so the flag must not outlast this BEGIN, even a failed
    // one.
    connection_.background_ = false;
    throw;
  }
  connection_.background_ = false;
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    connection_.Exec("ROLLBACK");
  } catch (...) {
    // The transaction is gone already (SQLite rolls back on some errors by itself).
  }
}

void Transaction::Commit() {
  connection_.Exec("COMMIT");
  // Set only after COMMIT succeeds; if it throws, the destructor rolls back.
  done_ = true;
}

// A limit of 0 becomes 1, since with 0 Acquire would wait forever.
Database::Database(std::string path, const Clock& clock, size_t max_connections)
    : path_(std::move(path)), clock_(clock), max_connections_(max_connections == 0 ? 1 : max_connections) {}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, const Clock& clock, size_t max_connections) {
  std::shared_ptr<Database> database(new Database(path, clock, max_connections));
  try {
    auto first = std::make_unique<Connection>(path, &database->waiting_writers_);
    // Opening is lazy in SQLite; one query makes an unusable file fail here.
    Statement ping(*first, "SELECT count(*) FROM sqlite_master");
    ping.Step();
    // Only ownership moves; ping still refers to the same Connection and is finalized at the end
    // of this block, which ends its read.
    database->idle_.push_back(std::move(first));
    database->open_ = 1;
  } catch (const std::exception& e) {
    return {nullptr, Error(e.what())};
  }
  return {database, {}};
}

Database::Lease Database::Acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return !idle_.empty() || open_ < max_connections_; });
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(connection));
  }
  // The place is taken before the lock is dropped for the slow open. With a limit of 2 and one
  // open, the first caller makes it 2 and a second one waits.
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<Connection>(path_, &waiting_writers_));
  } catch (...) {
    // A failed open gives its place back and wakes a waiter, who may try in turn.
    std::lock_guard relock(mutex_);
    --open_;
    available_.notify_one();
    throw;
  }
}

void Connection::TrimCache() {
  int used = 0, highwater = 0;
  if (sqlite3_db_status(handle_, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0) != SQLITE_OK) return;
  if (used > Database::kIdleCacheBytes) sqlite3_db_release_memory(handle_);
}

// Acquire may block here while every connection is lent out.
void Database::TrimLog() {
  struct stat info {};
  const std::string wal = path_ + "-wal";
  if (::stat(wal.c_str(), &info) != 0 || info.st_size <= kJournalLimitBytes) return;
  try {
    auto lease = Acquire();
    lease->Exec("PRAGMA wal_checkpoint(TRUNCATE);");
  } catch (const std::exception&) {
    // Busy for now (readers held it past the busy time-out): the next idle moment tries again.
  }
}

void Database::Release(std::unique_ptr<Connection> connection) {
  // A connection that read a large table keeps its pages until it reads again, which for an
  // idle pool is never; up to eight such caches would stay for the life of the program.
  connection->TrimCache();
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
  }
  available_.notify_one();
}

Database::Lease::Lease(Database& owner, std::unique_ptr<Connection> connection)
    : owner_(&owner), connection_(std::move(connection)) {}

Database::Lease::~Lease() {
  // A moved-from lease holds no connection and returns nothing.
  if (connection_) owner_->Release(std::move(connection_));
}

// Empty text means "leave the column as it is", so this cannot clear a column; Number treats 0 the
// same way.
PartialUpdate& PartialUpdate::Text(const char* column, const std::string& value) {
  if (!value.empty()) {
    columns_.push_back(column);
    values_.emplace_back(value);
  }
  return *this;
}

PartialUpdate& PartialUpdate::Number(const char* column, int64_t value) {
  if (value != 0) {
    columns_.push_back(column);
    values_.emplace_back(value);
  }
  return *this;
}

// Columns a and b give SET "a" = ?, "b" = ?, "updated_at" = ? WHERE "id" = ?, bound as 1 to 4. The
// closing updated_at keeps the SQL valid with no columns set. An id that matches no row changes
// nothing, and the row count is dropped.
Error PartialUpdate::Run(Database& database, int64_t id, int64_t updated_at) {
  std::string sql = "UPDATE \"" + table_ + "\" SET ";
  for (const std::string& column : columns_) sql += "\"" + column + "\" = ?, ";
  sql += R"("updated_at" = ? WHERE "id" = ?)";
  return Try(database, [&](Connection& connection) {
    Statement update(connection, sql);
    int index = 1;
    for (const auto& value : values_) {
      std::visit([&](const auto& v) { update.Bind(index++, v); }, value);
    }
    update.Bind(index, updated_at);
    update.Bind(index + 1, id);
    update.Run();
  });
}

}  // namespace vexilo::db
