#include "net/upload_answer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <nlohmann/json.hpp>

namespace vexilo {
namespace {

using nlohmann::json;

// The host's answer nests two levels; the JSON reader recurses once per level and keeps a
// frame for each, so a hostile answer of a million "[" would cost it gigabytes.
constexpr int kMaxAnswerDepth = 64;

// True when no array or object of the text lies deeper than max_depth; brackets inside
// strings do not count.
bool NestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

json ParseAnswer(const std::string& answer) {
  if (!NestingWithin(answer, kMaxAnswerDepth)) return json(json::value_t::discarded);
  return json::parse(answer, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::string> Text(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> TruncatedNumber(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // Converting a double outside int64's range is undefined; such a size is no image's.
    double value = std::trunc(it->get<double>());
    if (!(value > -9.2e18 && value < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UploadedLink> ParseUploadAnswer(const std::string& answer) {
  const json parsed = ParseAnswer(answer);
  if (!parsed.is_object()) return std::nullopt;
  auto data = parsed.find("data");
  if (data == parsed.end() || !data->is_object()) return std::nullopt;

  auto relative_path = Text(*data, "relative_path");
  auto url = Text(*data, "url");
  auto thumbnail_url = Text(*data, "thumbnail_url");
  auto width = TruncatedNumber(*data, "image_width");
  auto height = TruncatedNumber(*data, "image_height");
  auto client_name = Text(*data, "client_name");
  auto imgid = Text(*data, "imgid");
  auto delete_url = Text(*data, "delete");
  if (!relative_path || !url || !thumbnail_url || !width || !height || !client_name || !imgid || !delete_url) {
    return std::nullopt;
  }
  return UploadedLink{*relative_path, *url, *thumbnail_url, *width, *height, *client_name, *imgid, *delete_url};
}

AnswerEnvelope ReadAnswerEnvelope(const std::string& answer) {
  AnswerEnvelope envelope;
  const json parsed = ParseAnswer(answer);
  if (!parsed.is_object()) return envelope;
  if (auto code = parsed.find("code"); code != parsed.end() && code->is_number_integer()) {
    // nlohmann keeps non-negative numbers as unsigned; one beyond int64 is no code of the host's.
    if (!code->is_number_unsigned()) {
      envelope.code = code->get<int64_t>();
    } else if (code->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      envelope.code = static_cast<int64_t>(code->get<uint64_t>());
    }
  }
  if (auto msg = parsed.find("msg"); msg != parsed.end() && msg->is_string()) envelope.msg = msg->get<std::string>();
  return envelope;
}

}  // namespace vexilo
