#pragma once

#include "api/http_message.h"

namespace vexilo {

class Client;

// GET /api/test: compresses the sample file data/test.jpg and prints the outcome; the answer
// has an empty body. Exists for trying the compression by hand.
HttpResponse Test(Client& client, const HttpRequest& request);

}  // namespace vexilo
