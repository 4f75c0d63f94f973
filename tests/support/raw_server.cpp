/*
 * Serves canned answers on a loopback port from a single thread, one connection at a time. Serve
 * collects a request, records it under the mutex, asks the handler for the answer and closes the
 * connection. The waits in between are short or end with the stop gate, which lets the destructor
 * join the thread.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace vexilo::test {
namespace {

// Short, so that the serving thread notices the stop soon.
bool Readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, 50) > 0;
}

}  // namespace

RawServer::RawServer(Handler handler, std::chrono::milliseconds byte_pause)
    : handler_(std::move(handler)), byte_pause_(byte_pause) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left zero, so the kernel picks a free one, and getsockname reads it back for Url.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("the raw loopback server could not listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // The thread uses the listener until it is joined, so the descriptor is closed last.
  stop_.Open();
  thread_.join();
  ::close(listener_);
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::Serve() {
  while (!stop_.IsOpen()) {
    if (!Readable(listener_)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    std::optional<size_t> total;
    char buffer[65536];
    while (!stop_.IsOpen() && (!total || request.size() < *total)) {
      if (!Readable(fd)) continue;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
      size_t end = request.find("\r\n\r\n");
      if (!total && end != std::string::npos) {
        // With 50 bytes before the blank line and a Content-Length of 10, the total is 50 + 4 + 10
        // = 64. Without that header the request ends with its head.
        total = end + 4;
        std::string head = request.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) *total += std::stoul(head.substr(at + 17));
      }
    }
    int index;
    {
      // The lock is released before the handler runs, so a handler may call requests(). A
      // connection closed early is recorded too, with whatever arrived.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      index = static_cast<int>(requests_.size()) - 1;
    }
    std::optional<std::string> answer = handler_(request, index);
    if (answer) {
      for (size_t sent = 0; sent < answer->size();) {
        const bool trickle = byte_pause_.count() > 0;
        if (trickle && sent > 0 && stop_.Wait(byte_pause_)) break;
        // MSG_NOSIGNAL turns a peer that has gone into an error here, where SIGPIPE would end the
        // test program.
        ssize_t wrote = ::send(fd, answer->data() + sent, trickle ? 1 : answer->size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<size_t>(wrote);
      }
    } else {
      // No other connection is accepted during this wait.
      stop_.Wait(std::chrono::minutes(10));
    }
    ::close(fd);
  }
}

}  // namespace vexilo::test
