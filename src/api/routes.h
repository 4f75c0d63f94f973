#pragma once

#include <functional>
#include <vector>

#include "api/http_message.h"

namespace vexilo {

class Client;

using Handler = HttpResponse (*)(Client& client, const HttpRequest& request);

struct Route {
  const char* method;
  const char* path;
  Handler handler;
  // Set for a route that takes files: how it receives them.
  const FileIntake* files = nullptr;
};

// The routes of the API.
const std::vector<Route>& Routes();

// The route that serves the method and path, or null.
const Route* FindRoute(const std::string& method, const std::string& path);

}  // namespace vexilo
