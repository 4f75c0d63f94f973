#pragma once

#include <string>

#include "base/error.h"

namespace vexilo {

// Asks the image host to delete an image through the deletion link it gave for it: a GET of
// the link, directly (the proxy is for downloads only), ending within kDeletionSeconds. The
// image is deleted when the host answers 2xx, and, when the answer is the host's JSON
// envelope, its code is 200. The error says why not, in the host's words when it gave some.
Error RequestDeletion(const std::string& link);

inline constexpr long kDeletionSeconds = 20;
// An answer to a deletion is a short message; more is not read.
inline constexpr size_t kMaxDeletionAnswerBytes = 64 * 1024;

}  // namespace vexilo
