#include "support/fixtures.h"

#include <httplib.h>
#include <turbojpeg.h>

#include <ctime>
#include <memory>
#include <vector>

namespace vexilo::test {

std::string MakeJpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle.get(), pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> buffer(out, tjFree);
  if (rc != 0) return {};
  return std::string(reinterpret_cast<char*>(buffer.get()), size);
}

std::string ServedBy(const std::string& base, const std::string& link) {
  if (link.rfind(base, 0) != 0) return "link outside the host: " + link;
  httplib::Client client(base);
  auto res = client.Get(link.substr(base.size()));
  return res && res->status == 200 ? res->body : "not served";
}

int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace vexilo::test
