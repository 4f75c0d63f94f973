#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/uploaded_link.h"

namespace vexilo {

// The answer counts only when its "data" is an object carrying all eight keys with their JSON
// types (texts, and numbers for the sizes, truncated toward zero); anything else, a body that
// is not JSON or nests deeper than 64 levels included, gives nothing.
std::optional<UploadedLink> ParseUploadAnswer(const std::string& answer);

// The host's response envelope: "code" read as an integer and "msg" as a text, each only when
// it has that type; "data" plays no part here.
struct AnswerEnvelope {
  int64_t code = 0;
  std::string msg;
};

AnswerEnvelope ReadAnswerEnvelope(const std::string& answer);

}  // namespace vexilo
