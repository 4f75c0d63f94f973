#pragma once

#include "api/http_message.h"

namespace vexilo {

HttpResponse AddURL(const HttpRequest& request);
HttpResponse GetURLS(const HttpRequest& request);
HttpResponse ReUploadImg(const HttpRequest& request);
HttpResponse ReUploadDay(const HttpRequest& request);

}  // namespace vexilo
