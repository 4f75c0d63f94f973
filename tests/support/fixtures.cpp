/*
 * Makes small test images and compressed data in memory, and checks what a decoder or a local
 * server makes of such bytes. The makers return an empty string when their library reports an
 * error, so a caller can tell failure from output. Library handles and buffers made for JPEG work
 * sit in smart pointers, which release them on early returns too.
 */
#include "support/fixtures.h"

#include <httplib.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

namespace vexilo::test {

std::string MakeJpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  // The cast wraps at 256: byte 36 is 252, byte 37 is 3.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle.get(), pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  // Takes the buffer before rc is checked, so it is freed on failure too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> buffer(out, tjFree);
  if (rc != 0) return {};
  return std::string(reinterpret_cast<char*>(buffer.get()), size);
}

std::string MakePng(int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image), 0x80);
  png_alloc_size_t size = 0;
  // With a null buffer this call only computes the size; the second call writes the image and sets
  // size to the bytes used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

bool DecodesCompletely(const std::string& jpeg) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (jpeg.empty() ||
      tjDecompressHeader3(handle.get(), bytes, jpeg.size(), &width, &height, &subsampling, &colorspace) != 0) {
    return false;
  }
  // Three bytes per pixel for TJPF_RGB, sized from the header just read.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  return tjDecompress2(handle.get(), bytes, jpeg.size(), pixels.data(), width, 0, height, TJPF_RGB,
                       TJFLAG_STOPONWARNING) == 0;
}

std::string GzipOfZeros(size_t inflated_bytes) {
  z_stream stream{};
  // 16 + 15 window bits: a gzip wrapper around the deflate stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::vector<unsigned char> zeros(1 << 20, 0);
  std::string out;
  unsigned char buffer[1 << 16];
  size_t left = inflated_bytes;
  int rc = Z_OK;
  do {
    const size_t chunk = std::min(left, zeros.size());
    left -= chunk;
    stream.next_in = const_cast<unsigned char*>(zeros.data());
    stream.avail_in = static_cast<uInt>(chunk);
    // The last chunk finishes the stream. 2.5 MiB goes in as 1, 1 and 0.5 MiB; a length of 0 still
    // makes one finishing pass and yields a valid empty stream.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean more output is waiting, so deflate runs again until some
    // room is left.
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      rc = deflate(&stream, flush);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (left > 0);
  deflateEnd(&stream);
  return rc == Z_STREAM_END ? out : std::string();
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
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace vexilo::test
