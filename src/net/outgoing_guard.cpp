/*
 * Classifies the target of each connection or proxy hop by address range, then allows or refuses
 * it given where the transfer has already been. Allow takes binary socket addresses and AllowHop
 * takes host names or literals; both reduce their input to a scope and a port and leave the
 * verdict to Decide. Each passes its own flag, which a public target sets and nothing here resets,
 * so the order of the calls affects the answers. A refusal leaves its reason in refusal_, which
 * later allowed calls don't clear.
 */
#include "net/outgoing_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "base/page_origin.h"
#include "base/text.h"

namespace vexilo::http {
namespace {

AddressScope ScopeOfIpv4(uint32_t host_order) {
  const uint32_t a = host_order >> 24;
  const uint32_t b = (host_order >> 16) & 0xff;
  if (a == 127 || a == 0) return AddressScope::kThisMachine;
  // The masks pick ranges that end inside an octet: 172.31 matches since 31 & 0xf0 is 16, while
  // 172.32 gives 32; 100.127 matches since 127 & 0xc0 is 64, while 100.128 gives 128.
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
      (a == 100 && (b & 0xc0) == 64)) {
    return AddressScope::kLocalNetwork;
  }
  return AddressScope::kPublic;
}

AddressScope ScopeOfIpv6(const in6_addr& address) {
  const uint8_t* bytes = address.s6_addr;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kZeroPrefix[12] = {};
  // Each byte is widened before its shift, since a plain byte promotes to signed int and 0xff <<
  // 24 doesn't fit there.
  const uint32_t last = (uint32_t{bytes[12]} << 24) | (uint32_t{bytes[13]} << 16) | (uint32_t{bytes[14]} << 8) | bytes[15];
  // ::ffff:a.b.c.d reaches the IPv4 address; ::a.b.c.d (and ::1, ::) is this machine's or an
  // IPv4 one in the old compatible form.
  if (std::memcmp(bytes, kMappedPrefix, 12) == 0) return ScopeOfIpv4(last);
  if (std::memcmp(bytes, kZeroPrefix, 12) == 0) return last <= 1 ? AddressScope::kThisMachine : ScopeOfIpv4(last);
  if ((bytes[0] & 0xfe) == 0xfc) return AddressScope::kLocalNetwork;                  // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return AddressScope::kLocalNetwork;  // fe80::/10
  return AddressScope::kPublic;
}

}  // namespace

AddressScope ScopeOfAddressText(std::string_view text) {
  std::string address(text);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  // inet_pton rejects a zone suffix, so fe80::1%eth0 would otherwise fall through to kPublic. The
  // brackets go first, because cutting at % also drops the closing one.
  if (size_t zone = address.find('%'); zone != std::string::npos) address.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return ScopeOfIpv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return ScopeOfIpv6(v6);
  return AddressScope::kPublic;
}

bool ConnectGuard::Allow(const sockaddr* address) {
  if (address == nullptr) return true;
  char shown[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, shown, sizeof shown);
    return Decide(ScopeOfIpv4(ntohl(v4->sin_addr.s_addr)), ntohs(v4->sin_port), shown, connected_public_);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, shown, sizeof shown);
    return Decide(ScopeOfIpv6(v6->sin6_addr), ntohs(v6->sin6_port), std::string("[") + shown + "]", connected_public_);
  }
  // A Unix socket is only ever one the caller named itself.
  return true;
}

bool ConnectGuard::AllowHop(std::string_view host, int port) {
  const std::string name = AsciiLower(std::string(host));
  // The length checks demand a label before the suffix: ".localhost" alone is 10 characters and
  // doesn't match, "a.localhost" is 11 and does.
  const bool this_machine_name =
      name == "localhost" || name == "localhost." || (name.size() > 10 && name.ends_with(".localhost")) ||
      (name.size() > 11 && name.ends_with(".localhost."));
  const AddressScope scope = this_machine_name ? AddressScope::kThisMachine : ScopeOfAddressText(name);
  // A name that DNS answers for is judged where it leads only without a proxy; through one,
  // only the names that are plainly this machine or the local network can be told apart.
  return Decide(scope, port, host, hop_public_);
}

bool ConnectGuard::Decide(AddressScope scope, int port, std::string_view shown, bool& reached_public) {
  const std::string where = std::string(shown) + ":" + std::to_string(port);
  if (scope == AddressScope::kThisMachine && port == kApiPort) {
    refusal_ = "refused to connect to " + where + ", the client's own API";
    return false;
  }
  if (scope != AddressScope::kPublic && reached_public) {
    refusal_ = "refused to follow a redirect from the internet to " + where + " on this machine or its local network";
    return false;
  }
  if (scope == AddressScope::kPublic) reached_public = true;
  return true;
}

}  // namespace vexilo::http
