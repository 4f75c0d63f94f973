#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexilo {

struct ServerOptions {
  // The IPv6 loopback is served where the machine has it.
  std::vector<std::string> hosts = {"127.0.0.1", "::1"};
  int port = 11280;  // 0 picks a free port (tests)
  // Headless mode: the program serves the interface itself and accepts its local origins.
  bool serve_interface = false;
  // Each open connection holds a thread: the page keeps several open, a single URL retry holds
  // one for a whole download and upload, and hundreds of idle or slow connections must not
  // keep a request waiting for a thread. Threads are started on demand and end when idle.
  size_t threads = 1024;
  // Every byte of a request body counts, chunk framing and multipart headers included.
  size_t max_body_bytes = 4 * 1024 * 1024;
  // A kept-alive connection without a new request is closed after idle_timeout; a request
  // whose head is not complete within head_timeout is refused and its connection closed.
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds head_timeout{10000};
};

class Client;

// The local API server: routes, CORS, access log and recovery over cpp-httplib. Its handlers
// work on the client, which must outlive the server.
class ApiServer {
 public:
  ApiServer(ServerOptions options, Client& client);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds every host: the bound port, or -1 when one cannot be bound, with the reason (the
  // address, and the account holding it where that can be told) in `failure`. A host that
  // this machine does not have (the IPv6 loopback where IPv6 is off) is passed over, unless
  // it is the first.
  int Bind(Error* failure = nullptr);
  // Serves each bound host on a thread of its own.
  void Serve();
  // Bind, then Serve when every host was bound.
  int Start(Error* failure = nullptr);
  void Stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexilo
