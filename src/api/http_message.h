#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/language.h"

namespace vexilo {

// A part of a multipart body, for the routes that take files: a text field, or a file that was
// written to disk as it arrived.
struct BodyPart {
  std::string name;
  bool is_file = false;
  std::string value;      // a text field's value
  std::string file_name;  // a file part's name, as the sender gave it
  std::string path;       // where a file part's bytes are; "" when they were not kept
  int64_t size = 0;       // a file part's bytes, those not kept included
  bool too_large = false; // a file part larger than the route keeps
  std::string error;      // why a file part's bytes could not be kept
};

// What a route that takes files receives: the body may be this large, and each file part is
// kept up to max_file_bytes (a larger one is counted and dropped). Text parts together may
// hold max_field_bytes.
struct FileIntake {
  size_t max_body_bytes;
  size_t max_file_bytes;
  size_t max_field_bytes;
};

// A request as the handlers see it: decoded query and form fields, headers by lower-case name.
struct HttpRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> form;
  std::multimap<std::string, std::string> headers;
  // The body of a request sent as application/json, for the routes that take JSON.
  std::string json_body;
  // Every part of a multipart body in order, for the routes that take files.
  std::vector<BodyPart> parts;

  // First value of the field, or "" when it is missing.
  std::string Query(const std::string& key) const;
  std::string Form(const std::string& key) const;
  std::string Header(const std::string& lower_case_name) const;
  bool HasQuery(const std::string& key) const { return query.count(key) > 0; }
  // The language its Accept-Language asks for: the texts written for its caller.
  Language language() const { return LanguageFromAcceptLanguage(Header("accept-language")); }
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body too large to hold at once comes in pieces, after `body`: each call sets the next
  // piece and returns whether more follow. A failure midway ends the body early.
  std::function<bool(std::string& piece)> next_piece;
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
