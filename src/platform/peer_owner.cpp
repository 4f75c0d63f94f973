#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vexilo::platform {
namespace {

// A socket table holds a line per socket of the machine; a few hundred kB is thousands of
// sockets, and a table beyond the bound is read no further.
constexpr std::streamsize kMaxTableBytes = 16 << 20;

// An address as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so both tables compare alike.
using Address = std::array<unsigned char, 16>;

bool ParseAddress(const std::string& text, Address& out) {
  out.fill(0);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "0100007F:2BD0" (tcp) or 32 hex digits and a port (tcp6): the kernel prints each 32-bit
// word of the address as a number in host byte order, the port as a plain hex number.
bool ParseTableEnd(const std::string& text, Address& address, int& port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || (colon != 8 && colon != 32) || text.size() - colon - 1 != 4) return false;
  std::array<unsigned char, 16> raw{};
  for (size_t word = 0; word < colon / 8; ++word) {
    uint32_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
      int digit = HexDigit(text[word * 8 + i]);
      if (digit < 0) return false;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    std::memcpy(raw.data() + word * 4, &value, 4);  // back to the bytes it was printed from
  }
  address.fill(0);
  if (colon == 8) {
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, raw.data(), 4);
  } else {
    address = raw;
  }
  port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    port = port << 4 | digit;
  }
  return true;
}

Result<std::string> ReadTable(const char* path) {
  std::ifstream file(path);
  if (!file) return {"", Error(std::string("cannot read ") + path)};
  std::string text(static_cast<size_t>(kMaxTableBytes), '\0');
  file.read(text.data(), kMaxTableBytes);
  text.resize(static_cast<size_t>(file.gcount()));
  return {std::move(text), {}};
}

}  // namespace

Result<uint32_t> FindSocketOwner(const std::string& table, const SocketEnd& local, const SocketEnd& remote) {
  Address want_local, want_remote;
  if (!ParseAddress(local.address, want_local) || !ParseAddress(remote.address, want_remote)) {
    return {0, Error("not a numeric address: " + local.address + " " + remote.address)};
  }
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    uint32_t uid = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid)) continue;
    Address line_local, line_remote;
    int line_local_port = 0, line_remote_port = 0;
    if (!ParseTableEnd(local_text, line_local, line_local_port) ||
        !ParseTableEnd(remote_text, line_remote, line_remote_port)) {
      continue;
    }
    if (line_local == want_local && line_local_port == local.port && line_remote == want_remote &&
        line_remote_port == remote.port) {
      return {uid, {}};
    }
  }
  return {0, Error("no socket " + local.address + ":" + std::to_string(local.port) + " -> " + remote.address + ":" +
                   std::to_string(remote.port))};
}

Result<uint32_t> PeerOwner(const SocketEnd& local, const SocketEnd& peer) {
  Error last;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::string> table = ReadTable(path);
    if (table.error) {
      last = table.error;
      continue;
    }
    // The peer's own socket: its local end is our remote one.
    Result<uint32_t> owner = FindSocketOwner(table.value, peer, local);
    if (!owner.error) return owner;
    last = owner.error;
  }
  return {0, last};
}

uint32_t ProcessOwner() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace vexilo::platform
