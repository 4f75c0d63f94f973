#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "pipeline/upload_job.h"

namespace vexilo {

// One run of the URL job: downloads and re-hosts the 10 oldest pending URL rows.
void URLUploadVexilo(Client& client);

// The URL worker, one per row of a run: downloads the row's image into a temporary file,
// uploads it unchanged and records the result in the row. The temporary file is removed on
// every way out.
void URLUpload(Client& client, const std::string& origin_url, const HostSettings& host, int64_t id);

// Re-hosts one URL row at once for the retry endpoint. The value is the answer text; the
// error's text is what the user is shown. Succeeds only when the answer's "code" is 200 and
// its "data" is usable; a 200 answer without usable data fails the row and the call.
Result<std::string> URLUploadOne(Client& client, const std::string& origin_url, const HostSettings& host, int64_t id);

}  // namespace vexilo
