/*
 * Turns the text of the upload settings into the values the jobs act on, and checks a value before
 * it is saved. Reading is lenient: it ignores letter case and falls back to a default on text it
 * does not know, while the check takes the exact lower-case words only. Both sides use the same
 * concurrency parser, so a number that passes the check is one the reader applies.
 */
#include "pipeline/upload_settings.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "model/config.h"

namespace vexilo {
namespace {

constexpr int kMinConcurrency = 1;
constexpr int kMaxConcurrency = 16;

// A whole number in range, or 0.
int ConcurrencyOf(const std::string& text) {
  // The two-digit limit keeps std::stoi from throwing or overflowing: "08" gives 8, while "17",
  // "+4" and "016" give 0.
  if (text.empty() || text.size() > 2 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return 0;
  }
  int value = std::stoi(text);
  return value >= kMinConcurrency && value <= kMaxConcurrency ? value : 0;
}

}  // namespace

bool KeepLocation(const ConfigStore& config) { return AsciiLower(config.GetString(kKeepLocationKey)) == "true"; }

UploadPace CurrentPace(const ConfigStore& config) {
  UploadPace pace;
  pace.fast = AsciiLower(config.GetString(kPaceKey)) == "fast";
  // A result of 0 leaves the struct's own default in place.
  if (int concurrency = ConcurrencyOf(config.GetString(kConcurrencyKey))) pace.concurrency = concurrency;
  return pace;
}

bool SkipDuplicates(const ConfigStore& config) { return AsciiLower(config.GetString(kSkipDuplicatesKey)) != "false"; }

Error CheckUploadSetting(const std::string& key, const std::string& value) {
  // Each is a choice the jobs act on; a value they would have to guess at is refused.
  if (key == kKeepLocationKey && value != "true" && value != "false") {
    return Error("keep_location must be true or false, not \"" + value + "\"");
  }
  if (key == kSkipDuplicatesKey && value != "true" && value != "false") {
    return Error("skip_duplicates must be true or false, not \"" + value + "\"");
  }
  if (key == kPaceKey && value != "standard" && value != "fast") {
    return Error("pace must be standard or fast, not \"" + value + "\"");
  }
  if (key == kConcurrencyKey && ConcurrencyOf(value) == 0) {
    return Error("concurrency must be a whole number from 1 to 16, not \"" + value + "\"");
  }
  return {};
}

}  // namespace vexilo
