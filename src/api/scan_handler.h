#pragma once

#include "api/http_message.h"

namespace vexilo {

// POST /api/scan with the form field full_path.
HttpResponse ScanFiles(const HttpRequest& request);

}  // namespace vexilo
