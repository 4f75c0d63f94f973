/*
 * Sets up a client with its configuration and error log in a sandbox directory, and builds the
 * requests and checks the answers for handler tests. The configuration is written to disk before
 * it is loaded, so the client reads it through its usual file path.
 */
#include "support/handler_env.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/error_log.h"
#include "model/config.h"

namespace vexilo::test {

HandlerEnv::HandlerEnv(const std::string& config_toml, ClientOptions options) : database_(std::move(options)) {
  WriteFile(config_path(), config_toml);
  // A constructor has no return value to report a bad configuration with, so it throws.
  if (Error error = client().config().Load(config_path().string())) throw std::runtime_error(error.message());
  SetLogPath(log_path().string());
}

std::string HandlerEnv::Log() const {
  return std::filesystem::exists(log_path()) ? ReadFile(log_path()) : std::string();
}

HttpRequest GetRequest(const std::string& path, const Fields& query) {
  HttpRequest request;
  request.method = "GET";
  request.path = path;
  request.query.insert(query.begin(), query.end());
  return request;
}

HttpRequest PostRequest(const std::string& path, const Fields& form, const Fields& query) {
  HttpRequest request = GetRequest(path, query);
  request.method = "POST";
  request.form.insert(form.begin(), form.end());
  return request;
}

nlohmann::json EnvelopeOf(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
  // Parsing without exceptions gives a discarded value for bad JSON; the EXPECT checks above do
  // not stop the test either.
  return nlohmann::json::parse(response.body, nullptr, false);
}

}  // namespace vexilo::test
