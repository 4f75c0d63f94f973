// libFuzzer target for the name a downloaded image is saved under: getFileNameFromUrl with a
// URL and a Content-Type from the input (byte 0 gives the Content-Type's length, the rest
// after it is the URL).
//
// Checked: the result is always one file name: not empty, not "." or "..", no '/', no NUL or
// other control character, at most kMaxDownloadNameBytes bytes. Built and run by
// scripts/fuzz.sh.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t type_length = std::min<size_t>(data[0], size - 1);
  const std::string content_type(text, type_length);
  const std::string url(text + type_length, size - 1 - type_length);

  const std::string name = vexilo::getFileNameFromUrl(url, content_type);
  const char* fault = nullptr;
  if (name.empty() || name == "." || name == "..") fault = "not a file name";
  if (name.size() > vexilo::kMaxDownloadNameBytes) fault = "longer than kMaxDownloadNameBytes";
  for (unsigned char c : name) {
    if (c == '/') fault = "holds '/'";
    if (c < 0x20 || c == 0x7f) fault = "holds a control character";
  }
  if (fault != nullptr) {
    std::fprintf(stderr, "download_fuzz: name %s: [%s] (%zu bytes)\n", fault, name.c_str(), name.size());
    std::abort();
  }
  return 0;
}
