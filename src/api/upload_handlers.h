#pragma once

#include "api/http_message.h"
#include "base/limits.h"

namespace vexilo {

class Client;

// POST /api/upload takes up to 20 images, each at most 15 MiB, as file parts named "files" or
// as fields "path" naming local files; the body may hold 320 MiB and goes to disk as it
// arrives.
inline constexpr FileIntake kUploadIntake{size_t{320} << 20, static_cast<size_t>(kMaxImageFileBytes), size_t{1} << 20};

// Uploads the images inside the request and answers one object per image, in the order
// given: name, state, url, thumbnail_url, link (in the format asked for: url, markdown, html,
// bbcode or custom) and error. Code 200 when every image was uploaded, 500 otherwise.
HttpResponse UploadImages(Client& client, const HttpRequest& request);

}  // namespace vexilo
