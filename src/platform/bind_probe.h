#pragma once

#include <sys/socket.h>

#include <string>

namespace vexilo::platform {

// A numeric IPv4 or IPv6 address and a port as a socket address; false when `host` is no
// numeric address.
bool SocketAddressOf(const std::string& host, int port, sockaddr_storage& address, socklen_t& length);

enum class BindProbe { kFree, kHeld, kAbsent };

// Why an address could not be bound, asked of a socket of our own: it is held by another
// socket, or this machine has no such address (IPv6 switched off); kFree when it binds now.
BindProbe ProbeBind(const std::string& host, int port);

}  // namespace vexilo::platform
