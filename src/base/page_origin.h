#pragma once

namespace vexilo {

// The origin of the embedded page: the window serves the interface from this custom scheme,
// and the API server accepts cross-origin requests from it alone (plus the local address
// when the program serves the interface itself in headless mode).
inline constexpr const char* kPageScheme = "vexilo";
inline constexpr const char* kPageOrigin = "vexilo://app";

// The API server's port; the interface's requests go to http://localhost:11280.
inline constexpr int kApiPort = 11280;

// Every request the client sends to the outside world carries this header, and the API refuses
// any request that carries it: should a link or a redirect ever lead one of them back to this
// machine, it still cannot act on the client.
inline constexpr const char* kOutgoingRequestHeader = "X-Vexilo-Outgoing";

}  // namespace vexilo
