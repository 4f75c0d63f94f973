// libFuzzer target for loading the configuration: each input is handed to
// ConfigStore::LoadString as TOML text, then the keys the client reads are looked up with
// GetString and GetTable, descending into the tables found. Nothing is saved.
//
// Checked: a text that does not load leaves the previous content in place, and every key a
// loaded table gives back is in lower case, since keys are matched without regard to case.
//
// toml++ 3.3.0 reaches __builtin_unreachable when it asks whether U+00A1-U+0499,
// U+2F0E-U+3307 (but U+3000) or U+FB06-U+FEFE is whitespace, which it does for characters
// of bare keys and unquoted values (is_non_ascii_horizontal_whitespace: its table lacks those
// cases). Debian's build of the library answers "no", so a file holding them loads or fails
// as it should; here each such character is replaced by U+4E2D before loading, so that the
// fuzzer goes on, and the replacements are counted and reported at exit.
// Built and run by scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "model/config.h"

namespace {

constexpr const char* kPrevious = "http_proxy = \"http://127.0.0.1:1080\"\n[api]\nuid = \"previous\"\n";

// The keys the client reads (see model/config.h and its callers), and a few around them.
constexpr const char* kKeys[] = {"http_proxy", "api", "api.api", "api.uid", "api.token", "API.Token",
                                 "compress", "compress.mode", "links", "links.template", "", ".", "a.b.c.d.e.f.g.h.i"};

void Require(bool condition, const char* what, const std::string& detail) {
  if (condition) return;
  std::fprintf(stderr, "config_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool AskedAsWhitespaceInVain(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2F0E && c <= 0x3307 && c != 0x3000) || (c >= 0xFB06 && c <= 0xFEFE);
}

size_t replaced = 0;

// The text with those characters, in two- and three-byte UTF-8, as U+4E2D.
std::string WithoutUnreachableWhitespaceTest(const std::uint8_t* data, size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size;) {
    auto continuation = [&](size_t at) { return at < size && (data[at] & 0xC0) == 0x80; };
    char32_t c = 0;
    size_t length = 1;
    if (data[i] >= 0xC2 && data[i] <= 0xDF && continuation(i + 1)) {
      c = (char32_t{data[i]} & 0x1F) << 6 | (data[i + 1] & 0x3F);
      length = 2;
    } else if (data[i] >= 0xE0 && data[i] <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
      c = (char32_t{data[i]} & 0x0F) << 12 | (char32_t{data[i + 1]} & 0x3F) << 6 | (data[i + 2] & 0x3F);
      length = 3;
    }
    if (length > 1 && AskedAsWhitespaceInVain(c)) {
      text += "\xE4\xB8\xAD";
      ++replaced;
    } else {
      text.append(reinterpret_cast<const char*>(data + i), length);
    }
    i += length;
  }
  return text;
}

void Walk(const vexilo::ConfigStore& store, const std::string& key, int depth) {
  store.GetString(key);
  for (const auto& [name, value] : store.GetTable(key)) {
    Require(name == vexilo::AsciiLower(name), "key not in lower case", key + "." + name);
    if (depth < 4 && name.find('.') == std::string::npos) Walk(store, key + "." + name, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vexilo::ConfigStore& store = []() -> vexilo::ConfigStore& {
    std::atexit([] {
      if (replaced > 0) {
        std::fprintf(stderr, "config_fuzz: %zu characters replaced that toml++ 3.3.0 cannot test for whitespace\n",
                     replaced);
      }
    });
    return *new vexilo::ConfigStore;
  }();
  if (store.LoadString(kPrevious)) std::abort();
  vexilo::Error error = store.LoadString(WithoutUnreachableWhitespaceTest(data, size));
  if (error) {
    Require(store.GetString("api.uid") == "previous", "a failed load changed the content", error.message());
    return 0;
  }
  for (const char* key : kKeys) Walk(store, key, 0);
  return 0;
}
