#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vexilo {

// A request as the handlers see it: decoded query and form fields, headers by lower-case name.
struct HttpRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> form;
  std::multimap<std::string, std::string> headers;

  // First value of the field, or "" when it is missing.
  std::string Query(const std::string& key) const;
  std::string Form(const std::string& key) const;
  std::string Header(const std::string& lower_case_name) const;
  bool HasQuery(const std::string& key) const { return query.count(key) > 0; }
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body too large to hold at once comes in pieces, after `body`: each call sets the next
  // piece and returns whether more follow. A failure midway ends the body early.
  std::function<bool(std::string& piece)> next_piece;

  // The whole body, pieces included (the pieces are used up).
  std::string WholeBody();
};

// The answer envelope: {"code", "msg", "data"} with HTTP status 200.
HttpResponse Envelope(int code, const std::string& msg, const nlohmann::json& data = "");
// The envelope with the total row count beside the data, for the URL list.
HttpResponse EnvelopeWithCount(int code, const std::string& msg, const nlohmann::json& data, int64_t count);

// Decimal integer as typed: optional sign and digits only, within 64 bits; anything else is 0.
int64_t ParseIntOrZero(const std::string& text);

// Decodes an application/x-www-form-urlencoded text ('+' is a blank, %XX a byte).
std::multimap<std::string, std::string> ParseUrlEncoded(const std::string& text);

}  // namespace vexilo
