#pragma once

#include "api/http_message.h"

namespace vexilo {

class Client;

// POST /api/scan with the form field full_path.
HttpResponse ScanFiles(Client& client, const HttpRequest& request);

}  // namespace vexilo
