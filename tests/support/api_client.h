#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/handler_env.h"

namespace vexilo {
class ApiServer;
}

namespace vexilo::test {

struct ApiAnswer {
  long status = 0;  // 0 when the transfer failed
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  nlohmann::json Json() const;  // null when the body is not JSON
  std::string Header(const std::string& lower_case_name) const;
};

struct ApiCall {
  std::string method = "GET";
  std::string target;  // path and query
  std::string body;
  std::vector<std::string> headers;  // "Name: value"; "Host: x" replaces curl's own
};

// One request over HTTP/1.1 with libcurl on a fresh connection.
ApiAnswer Send(int port, const ApiCall& call);

// Percent-encoding for query values and form fields.
std::string Escape(const std::string& text);

// A raw loopback connection, for requests curl will not send and connections left open.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Write(const std::string& bytes);
  // Reads one answer (headers, then Content-Length bytes); "" on time-out or close.
  std::string ReadAnswer(int timeout_ms = 5000);

 private:
  int fd_ = -1;
  std::string pending_;
};

// What the handlers work on, and the API server in front of them on a free loopback port.
class ApiHarness {
 public:
  explicit ApiHarness(const std::string& config_toml = "", bool serve_interface = false, ClientOptions options = {});
  ~ApiHarness();

  int port() const { return port_; }
  const TestDatabase& database() const { return env_.database(); }
  Client& client() const { return env_.client(); }
  TestClock& clock() const { return env_.clock(); }
  std::filesystem::path config_path() const { return env_.config_path(); }
  std::filesystem::path log_path() const { return env_.log_path(); }
  const Sandbox& files() const { return env_.files(); }

  ApiAnswer Get(const std::string& target, std::vector<std::string> headers = {}) const;
  ApiAnswer PostForm(const std::string& target, const std::string& body,
                     const std::string& content_type = "application/x-www-form-urlencoded") const;
  // A multipart body with the given text fields.
  ApiAnswer PostMultipart(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields) const;

 private:
  HandlerEnv env_;
  std::unique_ptr<ApiServer> server_;
  int port_ = -1;
};

}  // namespace vexilo::test
