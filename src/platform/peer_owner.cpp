#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/files.h"

namespace vexilo::platform {
namespace {

// An address as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so both tables compare alike.
using Address = std::array<unsigned char, 16>;

constexpr int kListenState = 0x0A;

struct TableEnd {
  Address address{};
  int port = 0;
  bool operator==(const TableEnd&) const = default;
};

// One socket as a line of the kernel's table tells it.
struct TableSocket {
  TableEnd local, remote;
  int state = 0;
  uint32_t uid = 0;
};

Address Mapped(const in_addr& v4) {
  Address out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, &v4, 4);
  return out;
}

bool ParseAddress(const std::string& text, Address& out) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out = Mapped(v4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

bool EndOf(const SocketEnd& end, TableEnd& out) {
  out.port = end.port;
  return ParseAddress(end.address, out.address);
}

bool EndOf(const sockaddr_storage& address, TableEnd& out) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    out.address = Mapped(v4.sin_addr);
    out.port = ntohs(v4.sin_port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(out.address.data(), &v6.sin6_addr, 16);
    out.port = ntohs(v6.sin6_port);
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
bool ParseTableEnd(std::string_view text, TableEnd& end) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32) || text.size() - colon - 1 != 4) return false;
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
  end.address.fill(0);
  if (colon == 8) {
    end.address[10] = end.address[11] = 0xff;
    std::memcpy(end.address.data() + 12, raw.data(), 4);
  } else {
    end.address = raw;
  }
  end.port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    end.port = end.port << 4 | digit;
  }
  return true;
}

// "sl local remote st tx:rx tr:when retrnsmt uid ...": the fields up to the owner.
bool ParseLine(const char* line, TableSocket& socket) {
  char local[48], remote[48];
  unsigned state = 0, uid = 0;
  if (std::sscanf(line, "%*s %47s %47s %x %*s %*s %*s %u", local, remote, &state, &uid) != 4) return false;
  socket.state = static_cast<int>(state);
  socket.uid = uid;
  return ParseTableEnd(local, socket.local) && ParseTableEnd(remote, socket.remote);
}

// The owner of the first socket of either table that `wanted` takes. The tables are read a line
// at a time and no further than that socket: a busy machine has thousands of lines, and this
// runs once per accepted connection.
template <class Wanted>
std::optional<uint32_t> FindInTables(const Wanted& wanted, Error& failure) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path, "re"), &std::fclose);
    if (!file) {
      failure = Error(std::string("cannot read ") + path);
      continue;
    }
    // A line is about 150 bytes; a longer one is no socket line and is passed over whole.
    char line[512];
    bool line_start = true;
    bool header = true;
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
      const bool whole = std::strchr(line, '\n') != nullptr;
      const bool starts = line_start;
      line_start = whole;
      if (!starts) continue;
      if (header) {
        header = !whole;
        continue;
      }
      TableSocket socket;
      if (whole && ParseLine(line, socket) && wanted(socket)) return socket.uid;
    }
  }
  return std::nullopt;
}

bool IsMapped(const Address& address) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
}

// Asks the kernel for the one TCP socket with these ends (sock_diag, an exact look-up by its
// ends): its owner, or nothing when the kernel does not answer so. The socket tables list every
// socket of the machine, those in TIME_WAIT too, and a machine that has just served many short
// connections has hundreds of thousands of them; this costs the same whatever their number.
std::optional<uint32_t> AskKernel(const TableEnd& local, const TableEnd& remote) {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  timeval wait{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& request = message.request;
  const bool v4 = IsMapped(local.address) && IsMapped(remote.address);
  request.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(static_cast<uint16_t>(local.port));
  request.id.idiag_dport = htons(static_cast<uint16_t>(remote.port));
  std::memcpy(request.id.idiag_src, local.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(request.id.idiag_dst, remote.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t length = ::recv(diag.get(), answer, sizeof answer, 0);
  if (length <= 0) return std::nullopt;
  auto* reply = reinterpret_cast<nlmsghdr*>(answer);
  if (!NLMSG_OK(reply, static_cast<unsigned>(length)) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(reply))->idiag_uid;
}

Result<uint32_t> OwnerOfPeerSocket(const TableEnd& local, const TableEnd& peer, const std::string& described) {
  // The peer's own socket: its local end is our remote one.
  if (std::optional<uint32_t> owner = AskKernel(peer, local)) return {*owner, {}};
  // Without sock_diag (a kernel built without it), the tables, read until the socket is found.
  Error failure;
  std::optional<uint32_t> owner =
      FindInTables([&](const TableSocket& s) { return s.local == peer && s.remote == local; }, failure);
  if (owner) return {*owner, {}};
  return {0, failure ? failure : Error("no socket " + described)};
}

std::string Describe(const SocketEnd& from, const SocketEnd& to) {
  return from.address + ":" + std::to_string(from.port) + " -> " + to.address + ":" + std::to_string(to.port);
}

}  // namespace

Result<uint32_t> FindSocketOwner(const std::string& table, const SocketEnd& local, const SocketEnd& remote) {
  TableEnd want_local, want_remote;
  if (!EndOf(local, want_local) || !EndOf(remote, want_remote)) {
    return {0, Error("not a numeric address: " + local.address + " " + remote.address)};
  }
  size_t start = table.find('\n');  // past the header
  while (start != std::string::npos && start + 1 < table.size()) {
    size_t end = table.find('\n', start + 1);
    const std::string line = table.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    TableSocket socket;
    if (ParseLine(line.c_str(), socket) && socket.local == want_local && socket.remote == want_remote) {
      return {socket.uid, {}};
    }
    start = end;
  }
  return {0, Error("no socket " + Describe(local, remote))};
}

Result<uint32_t> PeerOwner(const SocketEnd& local, const SocketEnd& peer) {
  TableEnd our_end, their_end;
  if (!EndOf(local, our_end) || !EndOf(peer, their_end)) {
    return {0, Error("not a numeric address: " + local.address + " " + peer.address)};
  }
  return OwnerOfPeerSocket(our_end, their_end, Describe(peer, local));
}

Result<uint32_t> PeerOwnerOf(int connected_socket) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_length = sizeof ours, theirs_length = sizeof theirs;
  TableEnd our_end, their_end;
  if (::getsockname(connected_socket, reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0 ||
      ::getpeername(connected_socket, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0 ||
      !EndOf(ours, our_end) || !EndOf(theirs, their_end)) {
    return {0, Error("not a connected TCP socket")};
  }
  return OwnerOfPeerSocket(our_end, their_end, "for port " + std::to_string(their_end.port));
}

std::optional<uint32_t> ListenerOwner(const SocketEnd& listening) {
  TableEnd want;
  if (!EndOf(listening, want)) return std::nullopt;
  Address v4_any{};
  v4_any[10] = v4_any[11] = 0xff;
  const Address v6_any{};  // also takes IPv4 connections, unless the socket is IPv6-only
  Error ignored;
  return FindInTables(
      [&](const TableSocket& s) {
        return s.state == kListenState && s.local.port == want.port &&
               (s.local.address == want.address || s.local.address == v6_any ||
                (s.local.address == v4_any && want.address[10] == 0xff && want.address[11] == 0xff));
      },
      ignored);
}

uint32_t ProcessOwner() { return static_cast<uint32_t>(::geteuid()); }

std::string AccountText(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name) {
    return std::string("the account ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

}  // namespace vexilo::platform
