/*
 * Handlers for the client's settings: one pair for http_proxy alone, the other for the table a
 * prefix names.
 */
#pragma once

#include "api/http_message.h"

namespace vexilo {

class Client;

HttpResponse ReadConf(Client& client, const HttpRequest& request);
HttpResponse SaveConf(Client& client, const HttpRequest& request);
HttpResponse GetConf(Client& client, const HttpRequest& request);
HttpResponse SetConf(Client& client, const HttpRequest& request);

}  // namespace vexilo
