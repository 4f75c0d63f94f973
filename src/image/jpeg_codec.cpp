#include "image/jpeg_codec.h"

#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/decode_limits.h"
#include "image/exif_orientation.h"

namespace vexilo::image {
namespace {

constexpr int kJpegQuality = 75;

struct TjDestroy {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

struct TjFree {
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};

std::string TjMessage(void* handle) { return std::string("jpeg: ") + tjGetErrorStr2(handle); }

}  // namespace

std::string DecodeJpeg(const std::vector<unsigned char>& data, RasterImage* image) {
  TjHandle tj(tjInitDecompress());
  if (!tj) return TjMessage(nullptr);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &width, &height, &subsampling, &colorspace) != 0) {
    return TjMessage(tj.get());
  }
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int format = colorspace == TJCS_GRAY ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  const int orientation = ExifOrientation(data);
  // The decoded buffer, and a second one of the upright size for a quarter turn.
  const std::uint64_t decoded_bytes = std::uint64_t(width) * std::uint64_t(height) * tjPixelSize[format];
  const std::uint64_t turned_bytes =
      OrientationNeedsCopy(orientation) ? std::uint64_t(width) * std::uint64_t(height) * (format == TJPF_GRAY ? 1 : 3) : 0;
  if (width <= 0 || height <= 0 || decoded_bytes + turned_bytes > kMaxDecodedBytes) {
    return "image too large: " + Dimensions(width, height);
  }
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(pixels * tjPixelSize[format]);
  // A progressive file can hold any number of scans, each a pass over the whole image; the
  // limit stops a crafted one from costing minutes.
  if (tjDecompress2(tj.get(), data.data(), data.size(), buffer.get(), width, 0, height, format,
                    TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS) != 0) {
    std::string message = tjGetErrorStr2(tj.get());
    // libjpeg decodes a damaged stream by filling in grey and calls that a warning; only
    // junk between segments, common in camera files and harmless, is let through.
    if (tjGetErrorCode(tj.get()) == TJERR_FATAL || message.find("extraneous bytes") == std::string::npos) {
      return "jpeg: " + message;
    }
  }

  image->width = width;
  image->height = height;
  if (cmyk) {
    // Adobe's inverted CMYK, as Photoshop and libjpeg write it: each stored value is
    // 255 minus the ink, so a channel's light is the product of its value and black's.
    // Converted in place: pixel i's three bytes land at or before its four.
    unsigned char* p = buffer.get();
    for (std::size_t i = 0; i < pixels; ++i) {
      const unsigned c = p[i * 4], m = p[i * 4 + 1], y = p[i * 4 + 2], k = p[i * 4 + 3];
      p[i * 3] = static_cast<unsigned char>((c * k + 127) / 255);
      p[i * 3 + 1] = static_cast<unsigned char>((m * k + 127) / 255);
      p[i * 3 + 2] = static_cast<unsigned char>((y * k + 127) / 255);
    }
    image->channels = 3;
  } else {
    image->channels = format == TJPF_GRAY ? 1 : 3;
  }
  image->pixels = std::move(buffer);
  ApplyOrientation(image, orientation);
  return {};
}

std::string EncodeJpeg(const RasterImage& image, std::vector<unsigned char>* out) {
  TjHandle tj(tjInitCompress());
  if (!tj) return TjMessage(nullptr);
  const bool grey = image.channels == 1;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int status = tjCompress2(tj.get(), image.pixels.get(), image.width, 0, image.height,
                           grey ? TJPF_GRAY : TJPF_RGB, &jpeg, &size, grey ? TJSAMP_GRAY : TJSAMP_420,
                           kJpegQuality, TJFLAG_ACCURATEDCT);
  std::unique_ptr<unsigned char, TjFree> owned(jpeg);
  if (status != 0) return TjMessage(tj.get());
  out->assign(jpeg, jpeg + size);
  return {};
}

}  // namespace vexilo::image
