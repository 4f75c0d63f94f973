#include "api/form_reader.h"

#include <httplib.h>

#include <utility>
#include <vector>

#include "api/http_message.h"
#include "base/text.h"

namespace vexilo {

BodyRead ReadForm(const httplib::Request& req, const httplib::ContentReader& reader, size_t max_bytes,
                  std::multimap<std::string, std::string>& form) {
  size_t received = 0;
  bool too_large = false;
  auto count = [&](size_t length) {
    received += length;
    too_large = too_large || received > max_bytes;
    return !too_large;
  };
  bool complete;
  std::string body;
  std::vector<std::pair<httplib::MultipartFormData, std::string>> parts;
  if (req.is_multipart_form_data()) {
    complete = reader(
        [&](const httplib::MultipartFormData& header) {
          parts.emplace_back(header, std::string());
          return true;
        },
        [&](const char* data, size_t length) {
          if (!count(length)) return false;
          if (!parts.empty()) parts.back().second.append(data, length);
          return true;
        });
  } else {
    complete = reader([&](const char* data, size_t length) {
      if (!count(length)) return false;
      body.append(data, length);
      return true;
    });
  }
  if (too_large) return BodyRead::kTooLarge;
  if (!complete) return BodyRead::kBroken;
  // Text fields arrive among the files; any part that carries no file name is a field.
  for (auto& [header, content] : parts) {
    if (header.filename.empty()) form.emplace(header.name, std::move(content));
  }
  std::string type = AsciiLower(req.get_header_value("Content-Type"));
  if (!req.is_multipart_form_data() && (type.empty() || type.rfind("application/x-www-form-urlencoded", 0) == 0)) {
    form = ParseUrlEncoded(body);
  }
  return BodyRead::kOk;
}

}  // namespace vexilo
