#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/http_message.h"
#include "support/sandbox.h"
#include "support/test_database.h"

namespace vexilo::test {

// What the API handlers work on: a client with a fresh database, a configuration file loaded
// as its configuration, and an error log of their own.
class HandlerEnv {
 public:
  explicit HandlerEnv(const std::string& config_toml = "", ClientOptions options = {});

  const TestDatabase& database() const { return database_; }
  Client& client() const { return database_.client(); }
  db::Database& db() const { return database_.db(); }
  TestClock& clock() const { return database_.clock(); }
  // One statement on a connection of its own; the first column of the first row.
  std::string Sql(const std::string& sql) const { return database_.Query(sql); }
  const Sandbox& files() const { return files_; }
  std::filesystem::path config_path() const { return files_ / "config.toml"; }
  std::filesystem::path log_path() const { return files_ / "vexilo.log"; }
  // The error log, "" while nothing was logged.
  std::string Log() const;

 private:
  TestDatabase database_;
  Sandbox files_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Requests as the server adapter hands them to a handler: query and form fields decoded.
HttpRequest GetRequest(const std::string& path, const Fields& query = {});
HttpRequest PostRequest(const std::string& path, const Fields& form, const Fields& query = {});

// The envelope of a handler's answer, after checking that it goes out as JSON with status 200
// (failures too: the interface reads only "code"). Discarded when the body is no JSON.
nlohmann::json EnvelopeOf(const HttpResponse& response);

}  // namespace vexilo::test
