#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.h"

namespace vexilo::test {

// A loopback server that keeps each request byte for byte, for tests of what a client puts
// on the wire. It reads one request a connection (the head, then Content-Length bytes); the
// handler gives the bytes to write back, or nothing to hold the connection open without an
// answer until the server is destroyed. With a byte pause the answer goes out one byte at a
// time, that long apart: a peer that trickles.
class RawServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request, int index)>;

  explicit RawServer(Handler handler, std::chrono::milliseconds byte_pause = std::chrono::milliseconds(0));
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<std::string> requests() const;

 private:
  void Serve();

  Handler handler_;
  std::chrono::milliseconds byte_pause_;
  int listener_ = -1;
  int port_ = 0;
  Gate stop_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vexilo::test
