/*
 * Decodes form-encoded text into request fields, looks those fields up and wraps answers in the
 * JSON envelope. ParseUrlEncoded splits the text into pairs and has Decode turn each side into
 * bytes. Both envelope functions send HTTP status 200 whatever their code, so callers must read
 * "code" to see a failure.
 */
#include "api/http_message.h"

#include <charconv>

namespace vexilo {
namespace {

std::string First(const std::multimap<std::string, std::string>& fields, const std::string& key) {
  auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Dump(const nlohmann::json& body) {
  // Stored texts may hold invalid UTF-8 (paths, pasted lines); they must not break the answer.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string HttpRequest::Query(const std::string& key) const { return First(query, key); }
std::string HttpRequest::Form(const std::string& key) const { return First(form, key); }
std::string HttpRequest::Header(const std::string& name) const { return First(headers, name); }

HttpResponse Envelope(int code, const std::string& msg, const nlohmann::json& data) {
  nlohmann::json body{{"code", code}, {"msg", msg}, {"data", data}};
  return {200, "application/json; charset=utf-8", Dump(body), {}, {}};
}

HttpResponse EnvelopeWithCount(int code, const std::string& msg, const nlohmann::json& data, int64_t count) {
  nlohmann::json body{{"code", code}, {"msg", msg}, {"data", data}, {"count", count}};
  return {200, "application/json; charset=utf-8", Dump(body), {}, {}};
}

int64_t ParseIntOrZero(const std::string& text) {
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus, so a plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 0;
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing characters such as in 12a, or a number beyond 64 bits, give 0, which a caller cannot
  // tell from a typed 0.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::multimap<std::string, std::string> ParseUrlEncoded(const std::string& text) {
  std::multimap<std::string, std::string> fields;
  size_t start = 0;
  // The step past the last pair sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string_view pair(text.data() + start, end - start);
    if (!pair.empty()) {
      size_t equals = pair.find('=');
      // Split before decoding, so an escaped separator stays data: q=a%26b gives the value a&b. A
      // key without an equals sign is kept with an empty value.
      std::string key = Decode(pair.substr(0, equals));
      std::string value = equals == std::string_view::npos ? std::string() : Decode(pair.substr(equals + 1));
      fields.emplace(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace vexilo
