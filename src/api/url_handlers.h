/*
 * Handlers for the stored URL rows: adding from the form field urls, listing by page, retrying one
 * by id, and resetting by date.
 */
#pragma once

#include "api/http_message.h"

namespace vexilo {

class Client;

HttpResponse AddURL(Client& client, const HttpRequest& request);
HttpResponse GetURLS(Client& client, const HttpRequest& request);
HttpResponse ReUploadImg(Client& client, const HttpRequest& request);
HttpResponse ReUploadDay(Client& client, const HttpRequest& request);

}  // namespace vexilo
