#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/sandbox.h"

namespace vexilo::test {

LoopbackServer::LoopbackServer(const Routes& routes, int port) : server_(std::make_unique<httplib::Server>()) {
  routes(*server_);
  if (port > 0) {
    // A fixed port (the API's) was served a moment ago by a suite before: SO_REUSEADDR lets
    // the bind pass its closed connections still waiting out TIME_WAIT, which the library's
    // SO_REUSEPORT alone does not.
    server_->set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server_->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("loopback port " + std::to_string(port) + " is taken");
    }
    port_ = port;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no free loopback port");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the serving loop has started, so it must have started before
  // anyone may destroy the server.
  if (!WaitFor([this] { return server_->is_running(); })) {
    thread_.join();  // listen_after_bind has returned: the loop never ran
    throw std::runtime_error("the loopback server did not start");
  }
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vexilo::test
