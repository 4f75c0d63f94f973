#pragma once

#include "api/http_message.h"

namespace vexilo {

HttpResponse ReadConf(const HttpRequest& request);
HttpResponse SaveConf(const HttpRequest& request);
HttpResponse GetConf(const HttpRequest& request);
HttpResponse SetConf(const HttpRequest& request);

}  // namespace vexilo
