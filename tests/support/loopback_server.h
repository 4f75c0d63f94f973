#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vexilo::test {

// An httplib server on a free loopback port of its own (or on `port`, for a stand-in of the
// program's API server), serving on a thread until it is destroyed. The routes are set
// before it binds.
class LoopbackServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  explicit LoopbackServer(const Routes& routes, int port = 0);
  ~LoopbackServer();  // stops the server and joins its thread
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // True once the destructor runs: a handler that holds its answer ends on it, or the join
  // would wait for it.
  bool stopping() const { return stopping_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback port that was free a moment ago: nothing listens on it, so a connection is
// refused, and a server of the test's own may bind it.
int FreeLoopbackPort();

}  // namespace vexilo::test
