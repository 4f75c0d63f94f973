/*
 * Forks a child that drops to another user id, listens on a TCP address and counts the bytes it
 * receives. Two pipes join it to the parent: closing the stop pipe ends the child, and the report
 * pipe carries first the port, then the count. Both sides must keep that order, since the values
 * are raw integers of different sizes with no labels.
 */
#include "support/foreign_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/bind_probe.h"

namespace vexilo::test {
namespace {

bool WriteAll(int fd, const void* data, size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

// A pipe may deliver a value in pieces, so this reads until size bytes have come; end of file or
// an error gives false.
bool ReadAll(int fd, void* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, static_cast<char*>(data) + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The child's life, in system calls only: the test process has threads, and a forked child
// of one may not take a lock that another thread held at the fork.
[[noreturn]] void Listen(const sockaddr_storage& address, socklen_t length, int stop_fd, int report_fd) {
  // Raw calls: the C library's set*id would ask every thread of the parent to follow.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kOtherUid, kOtherUid, kOtherUid) != 0 ||
      ::syscall(SYS_setresuid, kOtherUid, kOtherUid, kOtherUid) != 0) {
    ::_exit(2);
  }
  int listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Keeps an IPv6 listener off IPv4 traffic, so it holds only the address it was given.
  if (address.ss_family == AF_INET6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  int port = -1;
  if (listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      ::listen(listener, 16) == 0) {
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  }
  // Sent even on failure, as -1, so the parent learns the outcome without waiting for a timeout.
  WriteAll(report_fd, &port, sizeof port);
  if (port < 0) ::_exit(1);
  uint64_t received = 0;
  int connection = -1;
  for (;;) {
    // The connection's entry comes last, so poll can leave it out by count while none is open.
    pollfd entries[3] = {{stop_fd, POLLIN, 0}, {listener, POLLIN, 0}, {connection, POLLIN, 0}};
    if (::poll(entries, connection >= 0 ? 3 : 2, 1000) < 0) continue;
    // Closing the parent's end raises POLLHUP, not POLLIN, hence the test for any event.
    if (entries[0].revents != 0) break;
    if (entries[1].revents & POLLIN) {
      if (connection >= 0) ::close(connection);
      connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // POLLHUP is included so that a closed peer leads to a read of 0, which frees the slot.
    if (connection >= 0 && (entries[2].revents & (POLLIN | POLLHUP))) {
      char buffer[4096];
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n > 0) {
        received += static_cast<uint64_t>(n);
      } else {
        ::close(connection);
        connection = -1;
      }
    }
  }
  WriteAll(report_fd, &received, sizeof received);
  ::_exit(0);
}

}  // namespace

bool CanActAsAnotherAccount() { return ::geteuid() == 0; }

ForeignListener::ForeignListener(const std::string& host, int port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!platform::SocketAddressOf(host, port, address, length)) return;
  int stop[2], report[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return;
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(stop[0]);
    ::close(stop[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(stop[1]);
    ::close(report[0]);
    Listen(address, length, stop[0], report[1]);
  }
  ::close(stop[0]);
  ::close(report[1]);
  stop_fd_ = stop[1];
  report_fd_ = report[0];
  int bound = -1;
  // The parent's copy of the write end is closed by now, so a child that exits without reporting
  // gives end of file here and port_ stays -1.
  if (pid_ > 0 && ReadAll(report_fd_, &bound, sizeof bound)) port_ = bound;
}

size_t ForeignListener::Finish() {
  // A failed start or an earlier call leaves no child; the stored count is returned again.
  if (pid_ <= 0) return received_;
  ::close(stop_fd_);
  stop_fd_ = -1;
  uint64_t received = 0;
  // A child that could not bind sends no count. The stop pipe is closed first because the child
  // reports only after seeing that.
  if (port_ > 0 && ReadAll(report_fd_, &received, sizeof received)) received_ = static_cast<size_t>(received);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return received_;
}

ForeignListener::~ForeignListener() {
  Finish();
  // Still open here only when the fork failed, as Finish then returns early.
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (report_fd_ >= 0) ::close(report_fd_);
}

}  // namespace vexilo::test
