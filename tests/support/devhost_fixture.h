#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devhost.h"
#include "support/gate.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/test_database.h"

namespace vexilo::test {

inline constexpr const char* kHostUid = "uid-1";
inline constexpr const char* kHostToken = "token-secret-42";

// A fresh database, an error log and the development image host on a free loopback port,
// with the configuration naming that host (and no proxy), for the suites of the upload jobs.
class DevHostFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the configuration at the host with the given token.
  void UseHostSettings(const std::string& token);
  // A new client on the same database, as after a restart of the program, with these options
  // and the host settings in use.
  void RestartClient(ClientOptions options = {});
  Client& client() const { return db_.client(); }
  db::Database& db() const { return db_.db(); }
  // Starts the host again on the port it had.
  void RestartHost();
  // Fixes the test clock past every row's wait for its next attempt (undone at tear-down).
  void PassRetryWaits();

  std::string Log() const;
  void ClearLog() const;
  // What the host serves at a link it returned.
  std::string Served(const std::string& link) const;

  TestDatabase db_;
  Sandbox sandbox_;
  std::unique_ptr<devhost::DevHost> host_;
  int port_ = 0;
  std::string token_;
};

// An upload address that holds every upload until it is released, then answers as the image
// host does, with a complete data object: it keeps one run's workers busy for exactly as long
// as a test needs another run to overlap them.
class HoldingHost {
 public:
  HoldingHost();
  ~HoldingHost();  // releases what it still holds

  std::string UploadUrl() const { return server_->Url("/api/v1/upload"); }
  // The file names of the uploads received so far, in the order they came.
  std::vector<std::string> Received() const;
  void Release() { release_.Open(); }

 private:
  Gate release_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace vexilo::test
