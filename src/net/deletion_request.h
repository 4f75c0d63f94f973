#pragma once

#include <string>

#include "base/error.h"

namespace vexilo {

// Asks the image host to delete an image through the deletion link it gave for it: a GET of
// the link, directly (the proxy is for downloads only), ending within kDeletionSeconds. The
// deletion counts only when the host confirms it, answering 2xx with its JSON envelope whose
// code is 200, or when the image's own link (`image_link`) no longer answers (404 or 410):
// a login page or any other answer is no proof. The error says why not, in the host's words
// when it gave some.
Error RequestDeletion(const std::string& deletion_link, const std::string& image_link);

inline constexpr long kDeletionSeconds = 20;
// An answer to a deletion is a short message; more is not read.
inline constexpr size_t kMaxDeletionAnswerBytes = 64 * 1024;

}  // namespace vexilo
