/*
 * Turns a JPEG or PNG held in memory into a small JPEG. MakeThumbnail picks a decoder by image
 * kind, both decoders yield packed RGB, and Shrink and EncodeJpeg finish the work on that common
 * form. A failure at any stage travels up as nullopt, and the library handles sit in owning
 * wrappers so that early returns release them.
 */
#include "thumbnail.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace vexilo::devhost {
namespace {

// Decoding a full-size image only to shrink it is a memory bomb waiting to happen; above
// this the host simply serves the original as the thumbnail.
constexpr std::int64_t kMaxDecodedPixels = std::int64_t{64} << 20;

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // 3 bytes per pixel, rows packed
};

struct TjDestroyer {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroyer>;

struct TjFreer {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjFreer>;

// Frees libpng's read state on every way out of DecodePng. Copying is deleted because two copies
// would hold the same internal pointer and free it twice.
class PngImageOwner {
 public:
  PngImageOwner() {
    // libpng refuses to start reading unless the version is filled in first.
    image_.version = PNG_IMAGE_VERSION;
  }
  ~PngImageOwner() { png_image_free(&image_); }
  PngImageOwner(const PngImageOwner&) = delete;
  PngImageOwner& operator=(const PngImageOwner&) = delete;
  png_image* get() { return &image_; }

 private:
  png_image image_{};
};

std::optional<RgbImage> DecodeJpeg(std::string_view jpeg, int max_side) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, jpeg.size(), &width, &height, &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  // The decoder can shrink by 1/8..1 for free; take the smallest output that is still at
  // least the thumbnail size so the final box filter has real pixels to average.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  if (factors == nullptr || count <= 0) return std::nullopt;
  tjscalingfactor chosen{1, 1};
  int chosen_side = std::max(width, height);
  for (int i = 0; i < count; ++i) {
    const int side = TJSCALED(std::max(width, height), factors[i]);
    // For 4000x3000 and max_side 256, the factor 1/8 gives a side of 500, so decoding yields
    // 500x375. An image already below max_side must keep its full side, and the strict comparison
    // rules out enlarging factors.
    if (side >= std::min(max_side, std::max(width, height)) && side < chosen_side) {
      chosen = factors[i];
      chosen_side = side;
    }
  }
  RgbImage out;
  out.width = TJSCALED(width, chosen);
  out.height = TJSCALED(height, chosen);
  // The limit applies to the scaled size, so a 16000x12000 JPEG passes as 2000x1500 while a PNG of
  // that size is refused.
  if (std::int64_t{out.width} * out.height > kMaxDecodedPixels) return std::nullopt;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (tjDecompress2(handle.get(), data, jpeg.size(), out.pixels.data(), out.width, 0, out.height, TJPF_RGB,
                    TJFLAG_ACCURATEDCT) != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<RgbImage> DecodePng(std::string_view png) {
  PngImageOwner owner;
  png_image* image = owner.get();
  if (!png_image_begin_read_from_memory(image, png.data(), png.size())) return std::nullopt;
  // Checked from the header, before any pixel memory is allocated; it also keeps both sides small
  // enough for the int casts below.
  if (std::int64_t{image->width} * image->height > kMaxDecodedPixels) return std::nullopt;
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
  image->format = PNG_FORMAT_RGB;
  RgbImage out;
  out.width = static_cast<int>(image->width);
  out.height = static_cast<int>(image->height);
  out.pixels.resize(PNG_IMAGE_SIZE(*image));
  // The RGB output has no alpha channel, so libpng blends transparent pixels onto this background.
  const png_color white{255, 255, 255};
  if (!png_image_finish_read(image, &white, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Box filter: every output pixel averages the source pixels it covers.
RgbImage Shrink(const RgbImage& in, int max_side) {
  const int longest = std::max(in.width, in.height);
  if (longest <= max_side) return in;
  RgbImage out;
  // The floor of 1 matters for thin images: 10000x20 at max_side 256 would otherwise get height 20
  // * 256 / 10000 = 0.
  out.width = std::max(1, static_cast<int>(std::int64_t{in.width} * max_side / longest));
  out.height = std::max(1, static_cast<int>(std::int64_t{in.height} * max_side / longest));
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y) {
    const int y0 = static_cast<int>(std::int64_t{y} * in.height / out.height);
    const int y1 = std::max(y0 + 1, static_cast<int>(std::int64_t{y + 1} * in.height / out.height));
    for (int x = 0; x < out.width; ++x) {
      // Going from 500 to 256 columns, x = 0 covers column 0 and x = 1 covers columns 1 and 2.
      // Each range starts where the previous one ended, and holding at least one pixel keeps the
      // divisor n above zero.
      const int x0 = static_cast<int>(std::int64_t{x} * in.width / out.width);
      const int x1 = std::max(x0 + 1, static_cast<int>(std::int64_t{x + 1} * in.width / out.width));
      std::uint64_t sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const unsigned char* row = in.pixels.data() + (static_cast<std::size_t>(sy) * in.width + x0) * 3;
        for (int sx = x0; sx < x1; ++sx, row += 3) {
          sum[0] += row[0];
          sum[1] += row[1];
          sum[2] += row[2];
        }
      }
      const std::uint64_t n = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
      unsigned char* dst = out.pixels.data() + (static_cast<std::size_t>(y) * out.width + x) * 3;
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<unsigned char>(sum[c] / n);
    }
  }
  return out;
}

std::optional<std::string> EncodeJpeg(const RgbImage& image) {
  TjHandle handle(tjInitCompress());
  if (!handle) return std::nullopt;
  // A null buffer makes tjCompress2 allocate the output itself, so it has to be released with
  // tjFree.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), image.pixels.data(), image.width, 0, image.height, TJPF_RGB, &raw,
                             &size, TJSAMP_420, 85, 0);
  // Takes ownership before rc is looked at, so a buffer left by a failed call is freed too.
  TjBuffer buffer(raw);
  if (rc != 0 || !buffer) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer.get()), size);
}

}  // namespace

std::optional<std::string> MakeThumbnail(std::string_view image, ImageKind kind, int max_side) {
  if (max_side <= 0) return std::nullopt;
  std::optional<RgbImage> decoded;
  if (kind == ImageKind::kJpeg) {
    decoded = DecodeJpeg(image, max_side);
  } else if (kind == ImageKind::kPng) {
    decoded = DecodePng(image);
  }
  if (!decoded) return std::nullopt;
  return EncodeJpeg(Shrink(*decoded, max_side));
}

}  // namespace vexilo::devhost
