#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/wait_counter.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vexilo::db {

// Thrown inside the storage layer only; every public operation turns it into an Error.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connections of this process that wait for the write lock. Work in the background (the
// history index build) lets them go first: it takes the lock again only when none waits, so a
// write of the user or of an upload result waits for one slice of that work at most, not for
// every slice that comes while it sleeps between two looks at the lock.
using WaitingWriters = WaitCounter;

// One SQLite connection with the settings every connection of the pool gets.
class Connection {
 public:
  // A connection of a pool counts itself among the pool's waiting writers while it waits.
  explicit Connection(const std::string& path, WaitingWriters* waiting = nullptr);  // throws DbError
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Exec(std::string_view sql);  // throws DbError
  // Gives back the cached pages when they take more than the pool lets an idle connection keep.
  void TrimCache();
  int64_t LastInsertId() const;
  sqlite3* handle() const { return handle_; }

 private:
  friend class Statement;
  friend class Transaction;
  static int OnBusy(void* self, int attempts);
  void DoneWaiting();

  sqlite3* handle_ = nullptr;
  WaitingWriters* waiting_writers_ = nullptr;
  std::chrono::steady_clock::time_point busy_since_;
  bool counted_ = false;
  // A background transaction's own wait for the lock is not counted: it is the one that yields.
  bool background_ = false;
};

// A prepared statement with bound parameters; the statement is finalised on destruction.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);  // throws DbError
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view value);
  // Advances to the next row; false when the statement is done.
  bool Step();
  // Runs the statement to its end and returns the number of rows it changed.
  int64_t Run();
  void Reset();

  int64_t Int(int column) const;
  std::string Text(int column) const;

 private:
  void Check(int rc) const;
  Connection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction. BEGIN IMMEDIATE takes the write lock up front, so a waiting writer is
// covered by the busy timeout instead of failing on a read-to-write upgrade. Rolls back in
// its destructor unless committed. Work in the background begins after the writers that wait.
enum class Turn { kNow, kAfterWaitingWriters };
class Transaction {
 public:
  explicit Transaction(Connection& connection, Turn turn = Turn::kNow);  // throws DbError
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();  // throws DbError

 private:
  Connection& connection_;
  bool done_ = false;
};

// A pool of connections to one database file, safe for use from many threads.
class Database {
 public:
  static constexpr int kBusyTimeoutMs = 10000;
  // A writer that finds the lock taken looks again this often: SQLite's own steps grow to
  // 100 ms, a wait longer than most of the transactions it waits for.
  static constexpr int kBusyStepMs = 2;
  static constexpr int kCacheSizePages = 100000;
  // Reads go through a map of the file (SQLite caps it at its own limit, 2 GiB in Debian's
  // build): a page read that way is the system's, shared and reclaimable, and takes no room in
  // a connection's own cache, so searches at once on a large history do not fill eight caches.
  static constexpr long long kMmapBytes = 1LL << 31;
  static constexpr int kIdleCacheBytes = 4 << 20;
  // The write-ahead log is cut back to this size when a checkpoint has emptied it.
  static constexpr long long kJournalLimitBytes = 4LL << 20;

  // Opens the first connection, which fails here when the file is not a usable database. Rows
  // are stamped with `clock`, which must outlive the database.
  static Result<std::shared_ptr<Database>> Open(const std::string& path, const Clock& clock,
                                                size_t max_connections = 8);

  class Lease {
   public:
    Lease(Database& owner, std::unique_ptr<Connection> connection);
    ~Lease();
    Lease(Lease&&) = default;
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    Database* owner_;
    std::unique_ptr<Connection> connection_;
  };

  // Borrows a connection, opening a new one while the pool is below its size.
  Lease Acquire();  // throws DbError

  const std::string& path() const { return path_; }
  const Clock& clock() const { return clock_; }
  const WaitingWriters& waiting_writers() const { return waiting_writers_; }

  // For idle moments: when the write-ahead log has grown past kJournalLimitBytes (a large
  // delete writes every page it frees into it), copies it into the database and empties
  // the file. A log that readers still need stays until the next time.
  void TrimLog();

 private:
  Database(std::string path, const Clock& clock, size_t max_connections);
  void Release(std::unique_ptr<Connection> connection);

  std::string path_;
  const Clock& clock_;
  WaitingWriters waiting_writers_;
  size_t max_connections_;
  size_t open_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::mutex mutex_;
  std::condition_variable available_;
};

// An update of one row by id that writes only the fields that are set (non-empty texts,
// non-zero numbers) and the update time. Column names come from the caller's code, values are
// bound.
class PartialUpdate {
 public:
  explicit PartialUpdate(std::string table) : table_(std::move(table)) {}
  PartialUpdate& Text(const char* column, const std::string& value);
  PartialUpdate& Number(const char* column, int64_t value);
  Error Run(Database& database, int64_t id, int64_t updated_at);

 private:
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::variant<int64_t, std::string>> values_;
};

// Runs body with a borrowed connection and turns a DbError into an Error.
template <class Body>
Error Try(Database& database, Body&& body) {
  try {
    auto lease = database.Acquire();
    body(*lease);
    return {};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Every row the query gives, each read by `read`, with the parameters bound in order; no rows
// and the error when the query fails.
template <class Row>
Result<std::vector<Row>> SelectRows(Database& database, const std::string& sql, Row (*read)(const Statement&),
                                    std::initializer_list<int64_t> parameters = {}) {
  std::vector<Row> rows;
  Error error = Try(database, [&](Connection& connection) {
    Statement query(connection, sql);
    int index = 1;
    for (int64_t value : parameters) query.Bind(index++, value);
    while (query.Step()) rows.push_back(read(query));
  });
  if (error) rows.clear();
  return {std::move(rows), error};
}

}  // namespace vexilo::db
