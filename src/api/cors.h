#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/http_message.h"

namespace vexilo {

// Which pages may call the API, and how requests from elsewhere are turned away.
struct CorsPolicy {
  // The page's origin first; in headless mode also the local addresses the program serves.
  std::vector<std::string> allowed_origins;
  // Hosts that name this server (DNS rebinding guard).
  int port = 0;
};

enum class CorsVerdict {
  kPass,       // hand the request on to its route
  kForbidden,  // 403, empty body, no handler runs
  kPreflight,  // 204, empty body, no handler runs
};

// Decides on a request from its method and headers and sets the CORS headers on the answer.
CorsVerdict CORS(const CorsPolicy& policy, const std::string& method, const std::string& origin,
                 const std::string& host, const std::string& sec_fetch_site, HttpResponse& response);

}  // namespace vexilo
