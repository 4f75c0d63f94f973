// The request and answer types the server adapter and the handlers share.
#include "api/http_message.h"

#include <gtest/gtest.h>

#include <limits>

namespace vexilo {
namespace {

using Fields = std::multimap<std::string, std::string>;

// Splitting comes before decoding: in "q=%2B%26%3D%25" the escaped & and = stay inside the value
// "+&=%". Only the first = separates, so "a=x=y" gives "x=y". Malformed escapes stay as typed, and
// decoded bytes need not be UTF-8.
TEST(ParseUrlEncoded, DecodesFieldsAsBrowsersEncodeThem) {
  struct Case {
    std::string text;
    Fields fields;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"key", {{"key", ""}}},
      {"=value", {{"", "value"}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"my+key=%E4%BB%A4+x%20", {{"my key", "令 x "}}},
      {"q=%2B%26%3D%25", {{"q", "+&=%"}}},
      {"bad=%zz%4%", {{"bad", "%zz%4%"}}},
      {"raw=%FF%00z", {{"raw", std::string("\xFF\0z", 3)}}},
  };
  for (const auto& c : cases) {
    Fields parsed = ParseUrlEncoded(c.text);
    // Multimap equality compares equal keys in insertion order, so swapped values of "a" would
    // fail here too.
    EXPECT_EQ(parsed, c.fields) << c.text;
    // Repeated fields keep their order: handlers take the first.
    if (parsed.count("a") == 2) {
      EXPECT_EQ(parsed.find("a")->second, "1");
    }
  }
}

// Zero also stands for bad input, so a caller can't tell "0" from "1.0". One past the int64_t
// maximum gives 0 and is not clamped.
TEST(ParseIntOrZero, TakesDecimalIntegersOnly) {
  struct Case {
    std::string text;
    int64_t value;
  } cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.0", 0},
      {"0x1", 0},
      {"1e3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntOrZero(c.text), c.value) << '"' << c.text << '"';
}

TEST(Envelope, IsJsonWithStatus200EvenForInvalidUtf8) {
  // The lone byte FF is not valid UTF-8, and the JSON library's dump throws on it by default.
  HttpResponse answer = Envelope(500, "失败", std::string("a\xFF"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
  // With exceptions off, a bad body parses to a discarded value, which the next assertion reports.
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer.body;
  EXPECT_EQ(body["code"], 500);
  EXPECT_EQ(body["msg"], "失败");
  // EF BF BD is U+FFFD, the replacement character.
  EXPECT_EQ(body["data"], "a\xEF\xBF\xBD");
  EXPECT_EQ(nlohmann::json::parse(EnvelopeWithCount(200, "success", nlohmann::json::array(), 3).body)["count"], 3);
}

}  // namespace
}  // namespace vexilo
