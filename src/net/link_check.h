#pragma once

#include <string>

#include "net/http_client.h"

namespace vexilo {

// Whether an uploaded image's link still serves it, asked before its links are given to the
// same bytes again: a HEAD request, or a one-byte GET where the host refuses HEAD.
enum class LinkState {
  kServed,   // 200 (206 for the one-byte GET)
  kGone,     // the host answered that it is not there: 404, 410 or another 4xx but 408 and 429
  kUnknown,  // no answer within the limits, "try later" (408, 429, 5xx), or any other status
};

LinkState CheckLink(const std::string& url, const http::TransferTimeouts& limits = {});

// The status the link answers with after redirects (HEAD, or the one-byte GET where HEAD is
// refused); 0 without an answer, or when the guard refused to connect.
long LinkStatus(const std::string& url, const http::TransferTimeouts& limits = {});

}  // namespace vexilo
