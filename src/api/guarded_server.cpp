#include "api/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace vexilo {
namespace {

using Clock = std::chrono::steady_clock;

class LimitedStream;

// The connection this thread serves, for the handlers' calls above.
thread_local LimitedStream* t_stream = nullptr;
thread_local bool t_close_after_answer = false;
thread_local bool t_peer_refused = false;

// Waits until the socket is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

void EndOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// A connection's socket, read through a small buffer (the library reads a head a byte at a
// time), that counts what each request sends against the limits and fails a read past them.
class LimitedStream : public httplib::Stream {
 public:
  LimitedStream(int fd, const ConnectionLimits& limits) : fd_(fd), limits_(limits) {}

  // Waits for the next request's first byte, up to the idle time; false when none comes.
  bool AwaitRequest() {
    if (begin_ < end_) return true;
    if (!WaitFor(fd_, POLLIN, Clock::now() + limits_.idle)) return false;
    return Fill();
  }

  void BeginRequest() {
    deadline_ = Clock::now() + limits_.head;
    in_head_ = true;
    line_bytes_ = 0;
    head_lines_ = 0;
    last_ = 0;
    body_bytes_ = 0;
    body_limit_ = limits_.max_body_bytes;
    over_limit_ = false;
  }

  void set_body_limit(size_t max_bytes) { body_limit_ = max_bytes; }

  bool body_over_limit() const { return over_limit_; }
  // A read failed (time or limits up, or the peer gone): the request's bytes cannot be told
  // from the next one's any more.
  bool failed() const { return failed_; }

  bool is_readable() const override {
    return begin_ < end_ || WaitFor(fd_, POLLIN, std::min(deadline_, Clock::now() + limits_.body));
  }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, Clock::now() + limits_.write); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (begin_ == end_ && (!WaitFor(fd_, POLLIN, deadline_) || !Fill())) return Fail();
    size_t n = std::min(size, end_ - begin_);
    if (in_head_) {
      n = 1;  // one byte at a time, so that the head's end is seen where it is
      if (!CountHeadByte(buffer_[begin_])) return Fail();
      last_ = buffer_[begin_];
    } else {
      body_bytes_ += n;
      if (body_bytes_ > body_limit_) {
        over_limit_ = true;
        return Fail();
      }
    }
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!WaitFor(fd_, POLLOUT, Clock::now() + limits_.write)) return -1;
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) EndOf(address, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) EndOf(address, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t Fail() {
    failed_ = true;
    return -1;
  }

  bool Fill() {
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }

  // Follows the head line by line; false past its limits. An empty line ends it, and the
  // body's own deadline begins.
  bool CountHeadByte(char c) {
    if (c != '\n') return ++line_bytes_ <= limits_.max_line_bytes;
    const bool empty = line_bytes_ == 0 || (line_bytes_ == 1 && last_ == '\r');
    line_bytes_ = 0;
    if (empty && head_lines_ > 0) {
      in_head_ = false;
      deadline_ = Clock::now() + limits_.body;
      return true;
    }
    return ++head_lines_ <= limits_.max_head_lines + 1;  // the request line besides the headers
  }

  const int fd_;
  const ConnectionLimits& limits_;
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
  Clock::time_point deadline_ = Clock::now();
  bool in_head_ = true;
  char last_ = 0;  // the head's byte before the current one, for lines ended by CR LF
  size_t line_bytes_ = 0, head_lines_ = 0, body_bytes_ = 0;
  size_t body_limit_ = 0;
  bool over_limit_ = false;
  bool failed_ = false;
};

}  // namespace

void GuardedServer::CloseAfterAnswer() { t_close_after_answer = true; }

bool GuardedServer::BodyOverLimit() { return t_stream != nullptr && t_stream->body_over_limit(); }

void GuardedServer::LimitBody(size_t max_bytes) {
  if (t_stream != nullptr) t_stream->set_body_limit(max_bytes);
}

bool GuardedServer::PeerRefused() { return t_peer_refused; }

bool GuardedServer::process_and_close_socket(socket_t sock) {
  LimitedStream stream(sock, limits_);
  t_stream = &stream;
  // Once per connection, while its peer is certainly still connected: the answer holds for
  // every request the connection carries.
  t_peer_refused = check_peer_ && !check_peer_(sock);
  bool ok = true;
  for (size_t served = 0; served < limits_.max_requests && is_running(); ++served) {
    if (!stream.AwaitRequest()) break;
    stream.BeginRequest();
    t_close_after_answer = false;
    bool connection_closed = false;
    ok = process_request(stream, served + 1 == limits_.max_requests, connection_closed, nullptr);
    if (!ok || connection_closed || t_close_after_answer || stream.failed()) break;
  }
  t_stream = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace vexilo
