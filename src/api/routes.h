#pragma once

#include <functional>
#include <vector>

#include "api/http_message.h"

namespace vexilo {

using Handler = std::function<HttpResponse(const HttpRequest&)>;

struct Route {
  const char* method;
  const char* path;
  Handler handler;
};

// The routes of the API.
const std::vector<Route>& Routes();

// True when a route serves the method and path.
bool IsRoute(const std::string& method, const std::string& path);

}  // namespace vexilo
