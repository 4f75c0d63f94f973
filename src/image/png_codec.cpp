#include "image/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/decode_limits.h"

namespace vexilo::image {
namespace {

constexpr png_uint_32 kMaxPngSide = 1'000'000;
static_assert(sizeof(png_byte) == sizeof(unsigned char));

// libpng reports errors by longjmp; the functions that call setjmp keep only trivially
// destructible locals, and everything with a destructor lives in the caller's frame.

struct PngIo {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  std::vector<unsigned char>* out = nullptr;
  char message[256] = {};
};

void PngError(png_structp png, png_const_charp message) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  if (io != nullptr) std::snprintf(io->message, sizeof io->message, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngReadData(png_structp png, png_bytep target, std::size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->size - io->offset < length) png_error(png, "unexpected end of file");
  std::memcpy(target, io->data + io->offset, length);
  io->offset += length;
}

void PngWriteData(png_structp png, png_bytep source, std::size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    io->out->insert(io->out->end(), source, source + length);
  } catch (...) {
    appended = false;
  }
  // Outside the handler: a longjmp out of a catch block would skip the exception's cleanup.
  if (!appended) png_error(png, "out of memory");
}

void PngFlush(png_structp) {}

class PngReadHandle {
 public:
  explicit PngReadHandle(PngIo* io) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, io, PngError, PngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngReadHandle() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  PngReadHandle(const PngReadHandle&) = delete;
  PngReadHandle& operator=(const PngReadHandle&) = delete;

  png_structp png() const noexcept { return png_; }
  png_infop info() const noexcept { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

class PngWriteHandle {
 public:
  explicit PngWriteHandle(PngIo* io) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, io, PngError, PngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngWriteHandle() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  PngWriteHandle(const PngWriteHandle&) = delete;
  PngWriteHandle& operator=(const PngWriteHandle&) = delete;

  png_structp png() const noexcept { return png_; }
  png_infop info() const noexcept { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Rows are kept as stored (packed low bit depths, big-endian 16-bit samples), so the
// re-encoding is lossless and keeps the colour type; only interlacing is undone.
bool ReadPng(png_structp png, png_infop info, PngIo* io, PngImage* image) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, io, PngReadData);
  png_set_user_limits(png, kMaxPngSide, kMaxPngSide);
  // Text, ICC and EXIF chunks are dropped anyway; skipping them also skips inflating them.
  static const png_byte kSkipped[] = "iCCP\0iTXt\0tEXt\0zTXt\0eXIf\0sPLT";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 6);
  png_read_info(png, info);

  int interlace = 0;
  png_get_IHDR(png, info, &image->width, &image->height, &image->bit_depth, &image->color_type,
               &interlace, nullptr, nullptr);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  image->rowbytes = png_get_rowbytes(png, info);
  if (std::uint64_t{image->rowbytes} * image->height > kMaxDecodedBytes) png_error(png, "image too large");
  image->pixels = std::make_unique_for_overwrite<unsigned char[]>(image->rowbytes * image->height);
  image->rows.resize(image->height);
  for (png_uint_32 y = 0; y < image->height; ++y) image->rows[y] = image->pixels.get() + y * image->rowbytes;
  png_read_image(png, image->rows.data());
  png_read_end(png, nullptr);

  png_colorp palette = nullptr;
  int palette_size = 0;
  if (png_get_PLTE(png, info, &palette, &palette_size) != 0) {
    for (int i = 0; i < palette_size; ++i) image->palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
  }
  png_bytep alpha = nullptr;
  int alpha_size = 0;
  png_color_16p trans_color = nullptr;
  if (png_get_tRNS(png, info, &alpha, &alpha_size, &trans_color) != 0) {
    if (image->color_type == PNG_COLOR_TYPE_PALETTE && alpha != nullptr) {
      image->palette_alpha.assign(alpha, alpha + alpha_size);
    } else if (trans_color != nullptr) {
      image->has_trans_color = true;
      image->trans_color = {trans_color->index, trans_color->red, trans_color->green, trans_color->blue,
                            trans_color->gray};
    }
  }
  return true;
}

// libpng's own forms of the palette and the transparent colour, made before WritePng.
struct PngColors {
  std::vector<png_color> palette;
  png_color_16 trans_color{};
};

PngColors ToPngColors(const PngImage& image) {
  PngColors colors;
  for (const PngPaletteEntry& entry : image.palette) colors.palette.push_back({entry.red, entry.green, entry.blue});
  const PngTransColor& t = image.trans_color;
  colors.trans_color.index = t.index;
  colors.trans_color.red = t.red;
  colors.trans_color.green = t.green;
  colors.trans_color.blue = t.blue;
  colors.trans_color.gray = t.gray;
  return colors;
}

bool WritePng(png_structp png, png_infop info, PngIo* io, PngImage* image, PngColors* colors) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, io, PngWriteData, PngFlush);
  png_set_compression_level(png, Z_BEST_COMPRESSION);
  png_set_compression_mem_level(png, MAX_MEM_LEVEL);
  // Fewer, larger IDAT chunks: each costs 12 bytes.
  png_set_compression_buffer_size(png, std::size_t{1} << 18);
  // Row filters rarely help palette or sub-byte images, which is libpng's own advice.
  bool filtered = image->color_type != PNG_COLOR_TYPE_PALETTE && image->bit_depth >= 8;
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filtered ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
  png_set_IHDR(png, info, image->width, image->height, image->bit_depth, image->color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (!image->palette.empty()) {
    png_set_PLTE(png, info, colors->palette.data(), static_cast<int>(colors->palette.size()));
  }
  if (!image->palette_alpha.empty()) {
    png_set_tRNS(png, info, image->palette_alpha.data(), static_cast<int>(image->palette_alpha.size()),
                 nullptr);
  } else if (image->has_trans_color) {
    png_set_tRNS(png, info, nullptr, 0, &colors->trans_color);
  }
  png_write_info(png, info);
  png_write_image(png, image->rows.data());
  png_write_end(png, info);
  return true;
}

// An alpha channel that is opaque everywhere is dropped; a palette's tRNS likewise.
void DropOpaqueAlpha(PngImage* image) {
  if (!image->palette_alpha.empty()) {
    bool opaque = true;
    for (png_byte a : image->palette_alpha) opaque = opaque && a == 0xFF;
    if (opaque) image->palette_alpha.clear();
    return;
  }
  if ((image->color_type & PNG_COLOR_MASK_ALPHA) == 0) return;

  const std::size_t sample = image->bit_depth == 16 ? 2 : 1;
  const std::size_t channels = image->color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 2;
  const std::size_t pixel = sample * channels;
  const std::size_t alpha_offset = pixel - sample;
  for (png_uint_32 y = 0; y < image->height; ++y) {
    const png_byte* row = image->rows[y];
    for (png_uint_32 x = 0; x < image->width; ++x) {
      for (std::size_t i = 0; i < sample; ++i) {
        if (row[x * pixel + alpha_offset + i] != 0xFF) return;
      }
    }
  }

  // Compacted in place: every pixel moves to the same place or an earlier one, and row y
  // ends before row y + 1 begins in the old layout, so nothing is overwritten unread.
  const std::size_t out_pixel = pixel - sample;
  const std::size_t out_rowbytes = out_pixel * image->width;
  png_byte* base = image->pixels.get();
  for (png_uint_32 y = 0; y < image->height; ++y) {
    const png_byte* in = image->rows[y];
    png_byte* out = base + y * out_rowbytes;
    for (png_uint_32 x = 0; x < image->width; ++x) std::memmove(out + x * out_pixel, in + x * pixel, out_pixel);
    image->rows[y] = out;
  }
  image->rowbytes = out_rowbytes;
  image->color_type &= ~PNG_COLOR_MASK_ALPHA;
}

}  // namespace

std::string DecodePng(const std::vector<unsigned char>& data, PngImage* image) {
  PngIo io;
  io.data = data.data();
  io.size = data.size();
  PngReadHandle handle(&io);
  if (handle.info() == nullptr) return "png: out of memory";
  if (!ReadPng(handle.png(), handle.info(), &io, image)) {
    if (std::strcmp(io.message, "image too large") == 0) {
      return "image too large: " + Dimensions(image->width, image->height);
    }
    return std::string("png: ") + io.message;
  }
  DropOpaqueAlpha(image);
  return {};
}

std::string EncodePng(PngImage* image, std::vector<unsigned char>* out) {
  PngIo io;
  io.out = out;
  PngWriteHandle handle(&io);
  if (handle.info() == nullptr) return "png: out of memory";
  PngColors colors = ToPngColors(*image);
  if (!WritePng(handle.png(), handle.info(), &io, image, &colors)) return std::string("png: ") + io.message;
  return {};
}

}  // namespace vexilo::image
