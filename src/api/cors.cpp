#include "api/cors.h"

#include <algorithm>

#include "base/text.h"

namespace vexilo {
namespace {

bool HostNamesThisServer(const std::string& host, int port) {
  // Without a Host header (HTTP/1.0 tools) there is nothing a rebinding attack could use.
  if (host.empty()) return true;
  std::string name = host;
  std::string port_text;
  bool has_port = false;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < name.size()) {
      if (name[close + 1] != ':') return false;
      port_text = name.substr(close + 2);
      has_port = true;
    }
    name = name.substr(0, close + 1);
  } else if (size_t colon = name.find(':'); colon != std::string::npos) {
    port_text = name.substr(colon + 1);
    name = name.substr(0, colon);
    has_port = true;
  }
  name = AsciiLower(name);
  if (name != "localhost" && name != "127.0.0.1" && name != "[::1]") return false;
  // "localhost:" names the scheme's default port, not this one.
  return !has_port || port_text == std::to_string(port);
}

}  // namespace

CorsVerdict CORS(const CorsPolicy& policy, const std::string& method, const std::string& origin,
                 const std::string& host, const std::string& sec_fetch_site, HttpResponse& response) {
  // A Host that is not this loopback server means a page reached us through DNS rebinding:
  // such a page sends no Origin on GET and could read the image host token.
  if (!HostNamesThisServer(host, policy.port)) return CorsVerdict::kForbidden;

  const auto& allowed = policy.allowed_origins;
  bool origin_allowed = !origin.empty() && std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
  if (!origin.empty() && !origin_allowed) return CorsVerdict::kForbidden;
  // A browser marks requests that another site caused (an <img> tag, a link) and may send no
  // Origin with them; without this check any web page could fire the mutating GET routes.
  if (!origin_allowed && !sec_fetch_site.empty() && sec_fetch_site != "same-origin" && sec_fetch_site != "none") {
    return CorsVerdict::kForbidden;
  }

  response.headers.emplace_back("Access-Control-Allow-Origin", origin_allowed ? origin : allowed.front());
  response.headers.emplace_back("Access-Control-Allow-Headers",
                                "Content-Type, AccessToken, X-CSRF-Token, Authorization, Token,X-Token,X-Cid");
  response.headers.emplace_back("Access-Control-Allow-Methods", "POST, GET, OPTIONS, HEAD");
  response.headers.emplace_back("Access-Control-Expose-Headers",
                                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type, "
                                "Content-Disposition");
  response.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  if (origin_allowed && allowed.size() > 1) response.headers.emplace_back("Vary", "Origin");
  return method == "OPTIONS" ? CorsVerdict::kPreflight : CorsVerdict::kPass;
}

}  // namespace vexilo
