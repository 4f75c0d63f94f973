#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "pipeline/client.h"
#include "support/sandbox.h"

namespace vexilo::test {

// A clock that a test sets: fixed at a Unix second, or the system's while unset.
class TestClock : public Clock {
 public:
  int64_t NowMs() const override;
  // std::nullopt returns to the system clock. Wakes the threads waiting on the clock.
  void Set(std::optional<int64_t> unix_seconds);

 protected:
  bool FollowsSystem() const override { return fixed_.load() == kUnset; }

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  std::atomic<int64_t> fixed_{kUnset};
};

// A fresh copy of the template database in a sandbox, opened by a client of its own (not
// started) whose clock the test sets.
class TestDatabase {
 public:
  explicit TestDatabase(ClientOptions options = {});
  ~TestDatabase();

  const Sandbox& sandbox() const { return sandbox_; }
  std::filesystem::path path() const { return sandbox_ / "vexilo.db3"; }
  Client& client() const { return *client_; }
  db::Database& db() const { return client_->database(); }
  TestClock& clock() const { return clock_; }
  // Ends the client and makes a new one on the same file, as a restart of the program does:
  // what the old one held in memory is gone, its configuration too.
  void Restart(ClientOptions options = {});
  // Runs one SQL statement on a separate connection and returns the first column of the
  // first row as text (for checks that should not go through the code under test).
  std::string Query(const std::string& sql) const;

 private:
  Sandbox sandbox_;
  mutable TestClock clock_;
  std::unique_ptr<Client> client_;
};

// A test client's options: worker starts `pace` apart, these transfer limits, day folders of
// quick uploads under `quick_folder`.
ClientOptions Options(std::chrono::milliseconds pace, http::TransferTimeouts timeouts = {},
                      std::string quick_folder = "data/quick");

std::filesystem::path TemplateDatabase();

// Runs one SQL statement on a connection of its own to an existing database file (a running
// program's too, waiting up to 5 s for its locks) and returns the first column of the first
// row as text; empty when there is none or the statement fails.
std::string QueryDatabase(const std::filesystem::path& db, const std::string& sql);

}  // namespace vexilo::test
