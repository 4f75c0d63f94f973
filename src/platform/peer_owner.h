#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vexilo::platform {

// One end of a TCP connection on this machine: a numeric IPv4 or IPv6 address and a port.
struct SocketEnd {
  std::string address;
  int port = 0;
};

// The user id that owns the other end of a loopback connection this process accepted: the
// socket whose local end is `peer` and whose remote end is `local`. An error when no such
// socket is found (it was closed, or belongs to another network namespace).
//
// Linux: the kernel's socket tables /proc/net/tcp and /proc/net/tcp6, read a line at a time
// until the socket is found. Another platform would ask its own: on Windows
// GetExtendedTcpTable (TCP_TABLE_OWNER_PID_ALL) gives the process, and its token the user; on
// macOS and the BSDs, LOCAL_PEERCRED is for Unix sockets only, so a TCP peer is found through
// the process table (libproc or sysctl).
Result<uint32_t> PeerOwner(const SocketEnd& local, const SocketEnd& peer);

// The same for a connected socket of this process: the owner of the socket at its other end.
Result<uint32_t> PeerOwnerOf(int connected_socket);

// The owner of the socket listening on `address` and `port`, or on the wildcard address of
// its family (which takes that address's connections too); nothing when none is found.
std::optional<uint32_t> ListenerOwner(const SocketEnd& listening);

// The effective user id of this process.
uint32_t ProcessOwner();

// "the account NAME (uid N)", or "uid N" when the user database has no such account.
std::string AccountText(uint32_t uid);

// Reads one socket table in the kernel's text form (the header line, then one line a socket)
// for the socket with the given local and remote ends.
Result<uint32_t> FindSocketOwner(const std::string& table, const SocketEnd& local, const SocketEnd& remote);

}  // namespace vexilo::platform
