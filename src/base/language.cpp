/*
 * Chooses between Chinese and English from an Accept-Language value, a locale name or the value of
 * a setting. The header's ranges are parsed, weighed and sorted before one is picked; a locale
 * name goes straight to the same prefix test, IsPrimary. The two paths end differently when
 * nothing matches: a header falls back to Chinese, a locale to English. These functions only
 * return their choice, and a caller has to pass it to SetProcessLanguage before ProcessLanguage
 * reports it.
 */
#include "base/language.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"

namespace vexilo {
namespace {

// A header is bounded by the server; this bounds the ranges looked at in any caller's value.
constexpr size_t kMaxRanges = 64;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Compares case exactly, so callers lower the tag first. The separator check keeps longer words
// out: "en-us" and "en_us.utf-8" count as "en", "eng" does not.
bool IsPrimary(std::string_view tag, std::string_view primary) {
  return tag.size() >= primary.size() && tag.substr(0, primary.size()) == primary &&
         (tag.size() == primary.size() || tag[primary.size()] == '-' || tag[primary.size()] == '_');
}

// "q=0.8" as thousandths, or -1 when it is no quality value (RFC 9110: 0 to 1, three decimals).
int Quality(std::string_view param) {
  param = Trimmed(param);
  if (param.size() < 3 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return -1;
  std::string_view value = param.substr(2);
  if (value.empty() || (value[0] != '0' && value[0] != '1')) return -1;
  int whole = value[0] - '0';
  int thousandths = 0;
  if (value.size() > 1) {
    // Five characters, as in "0.125", leave at most three decimals, so scale is 100, 10 and 1 for
    // them; "0.8" gives 8 * 100 = 800.
    if (value[1] != '.' || value.size() > 5) return -1;
    int scale = 100;
    for (char c : value.substr(2)) {
      if (c < '0' || c > '9') return -1;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  int quality = whole * 1000 + thousandths;
  // "1.000" passes as 1000, but "1.001" comes to 1001 and is refused.
  return quality > 1000 ? -1 : quality;
}

struct Range {
  std::string tag;
  int quality;
};

}  // namespace

const char* LanguageTag(Language language) { return language == Language::kEn ? "en" : "zh-CN"; }

// "fr, en;q=0.5, zh;q=0.8" becomes fr 1000, zh 800, en 500; fr matches neither language, so zh
// decides and the result is Chinese.
Language LanguageFromAcceptLanguage(std::string_view header) {
  std::vector<Range> ranges;
  while (!header.empty() && ranges.size() < kMaxRanges) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semicolon = item.find(';');
    std::string tag = AsciiLower(Trimmed(item.substr(0, semicolon)));
    int quality = 1000;
    while (semicolon != std::string_view::npos) {
      item = item.substr(semicolon + 1);
      semicolon = item.find(';');
      std::string_view param = Trimmed(item.substr(0, semicolon));
      // A q that cannot be read drops the range rather than guess at its weight.
      if (!param.empty() && (param[0] == 'q' || param[0] == 'Q')) quality = std::max(Quality(param), 0);
    }
    // An empty item, as between two commas, and a range refused with q=0 are both left out.
    if (!tag.empty() && quality > 0) ranges.push_back({std::move(tag), quality});
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.quality > b.quality; });
  for (const Range& range : ranges) {
    if (IsPrimary(range.tag, "en")) return Language::kEn;
    if (IsPrimary(range.tag, "zh")) return Language::kZhCN;
  }
  return Language::kZhCN;
}

Language LanguageFromLocaleName(std::string_view name) {
  return IsPrimary(AsciiLower(Trimmed(name)), "zh") ? Language::kZhCN : Language::kEn;
}

Language LanguageFromLocale() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string_view name(value);
    // LANGUAGE is a list of preferences separated by colons; the first one counts.
    if (std::string_view(variable) == "LANGUAGE") name = name.substr(0, name.find(':'));
    // LANGUAGE=":en" has an empty first entry, so the next variable is tried.
    if (name.empty()) continue;
    return LanguageFromLocaleName(name);
  }
  return Language::kEn;
}

// Blanks are not trimmed, so " en" gives nothing.
std::optional<LanguageSetting> ParseLanguageSetting(std::string_view value) {
  const std::string lower = AsciiLower(value);
  if (lower == "auto") return LanguageSetting::kAuto;
  if (lower == "zh-cn") return LanguageSetting::kZhCN;
  if (lower == "en") return LanguageSetting::kEn;
  return std::nullopt;
}

const char* LanguageSettingName(LanguageSetting setting) {
  switch (setting) {
    case LanguageSetting::kZhCN: return "zh-CN";
    case LanguageSetting::kEn: return "en";
    case LanguageSetting::kAuto: break;
  }
  return "auto";
}

namespace {
// Atomic so that one thread may set it while others read; the relaxed accesses below keep the
// value whole but order no other memory.
std::atomic<Language> process_language{Language::kZhCN};
}  // namespace

Language ProcessLanguage() { return process_language.load(std::memory_order_relaxed); }
void SetProcessLanguage(Language language) { process_language.store(language, std::memory_order_relaxed); }

}  // namespace vexilo
