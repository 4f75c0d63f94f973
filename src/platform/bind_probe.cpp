/*
 * Converts numeric addresses to socket form, and tells why one could not be bound by trying to
 * bind a fresh socket to it and sorting the errno.
 */
#include "platform/bind_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>

#include "base/files.h"

namespace vexilo::platform {

bool SocketAddressOf(const std::string& host, int port, sockaddr_storage& address, socklen_t& length) {
  address = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  // Both views share the one zeroed storage; the family is set only once the text has parsed as
  // that kind.
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof v6;
    return true;
  }
  return false;
}

BindProbe ProbeBind(const std::string& host, int port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!SocketAddressOf(host, port, address, length)) return BindProbe::kAbsent;
  UniqueFd probe(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return errno == EAFNOSUPPORT ? BindProbe::kAbsent : BindProbe::kHeld;
  // Without this option, old connections in TIME_WAIT on the port would make the bind fail and
  // read as kHeld.
  int yes = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return BindProbe::kFree;
  // Errors other than these two, such as EADDRINUSE, count as held.
  return errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT ? BindProbe::kAbsent : BindProbe::kHeld;
}

}  // namespace vexilo::platform
