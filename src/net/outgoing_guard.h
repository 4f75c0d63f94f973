#pragma once

#include <string>
#include <string_view>

struct sockaddr;

namespace vexilo::http {

// Where an address leads: this machine (loopback, or the unspecified address, which connects
// to it), the local network (private, shared and link-local ranges), or anywhere else.
enum class AddressScope { kThisMachine, kLocalNetwork, kPublic };

// The scope of an IPv4 or IPv6 address in text form, bracketed or not (IPv4-mapped IPv6 forms
// count as their IPv4 address); kPublic for anything that is not an address.
AddressScope ScopeOfAddressText(std::string_view address);

// Keeps the client's own requests away from the client itself and a web page's redirects away
// from the machine's own services. Without it, an image host's deletion link, a link it
// redirects to, or a page the user re-hosts from could name http://127.0.0.1:11280/api/... and
// have the client delete its own tasks. One guard lives as long as one transfer, redirects
// included, and is asked about every address the transfer is about to connect to, after name
// resolution, so a host name that resolves to loopback is caught as surely as a literal.
class ConnectGuard {
 public:
  // Whether the transfer may connect there. Never the client's own API port on this machine;
  // and once the transfer has reached a public address, nothing on this machine or the local
  // network.
  bool Allow(const sockaddr* address);
  // The same rules for a hop whose connection goes to a proxy: the URL's host, when it is an
  // address or a name of this machine ("localhost"), stands for the address connected.
  bool AllowHop(std::string_view host, int port);

  // Why the last refused connection was refused; empty when none was.
  const std::string& refusal() const noexcept { return refusal_; }

 private:
  bool Decide(AddressScope scope, int port, std::string_view shown, bool& reached_public);

  // Kept apart: through a proxy, every connection goes to the proxy, wherever the hops lead.
  bool connected_public_ = false;
  bool hop_public_ = false;
  std::string refusal_;
};

}  // namespace vexilo::http
