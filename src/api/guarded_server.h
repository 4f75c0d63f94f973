#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace vexilo {

// What one connection may cost the server. The library's own loop reads a request head of any
// size, waits for the next request as long as the peer sends a byte now and then, and reads
// an unread body as the next request; each of these lets one peer hold memory or threads
// without bound.
struct ConnectionLimits {
  // A kept-alive connection that sends no new request for this long is closed.
  std::chrono::milliseconds idle{5000};
  // A request whose head (request line and header lines) is not complete this long after its
  // first byte was awaited is refused and its connection closed.
  std::chrono::milliseconds head{10000};
  // The body, once the head is in, and each write of the answer.
  std::chrono::milliseconds body{60000};
  std::chrono::milliseconds write{10000};
  size_t max_head_lines = 100;
  size_t max_line_bytes = 8192;
  // Every byte after the head counts, chunk framing and multipart headers included.
  size_t max_body_bytes = 4 * 1024 * 1024;
  size_t max_requests = 100;
};

// Whether a connection's peer may be served, asked once when the connection is taken up.
using PeerCheck = std::function<bool(int connected_socket)>;

// An httplib server whose connections keep those limits. A connection whose request is
// refused before its body was read (CloseAfterAnswer) is closed after the answer, so that the
// body is never read as the next request.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const ConnectionLimits& limits, PeerCheck check_peer = {})
      : limits_(limits), check_peer_(std::move(check_peer)) {}

  // For handlers: the connection of the request being served on this thread closes after
  // the answer.
  static void CloseAfterAnswer();
  // For handlers: the request being served on this thread sent more body than the limit.
  static bool BodyOverLimit();
  // For the routing: the body of the request being served on this thread may hold this many
  // bytes instead of the limits' max_body_bytes (a route that takes files).
  static void LimitBody(size_t max_bytes);
  // For the routing: the peer of the connection served on this thread failed the peer check.
  static bool PeerRefused();

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
  const PeerCheck check_peer_;
};

}  // namespace vexilo
