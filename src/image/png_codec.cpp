#include "image/png_codec.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/decode_limits.h"
#include "image/png_deflate.h"

namespace vexilo::image {
namespace {

constexpr png_uint_32 kMaxPngSide = 1'000'000;
// Fewer, larger IDAT chunks: each costs 12 bytes.
constexpr std::size_t kIdatBytes = std::size_t{1} << 18;
static_assert(sizeof(png_byte) == sizeof(unsigned char));

// libpng reports errors by longjmp; the functions that call setjmp keep only trivially
// destructible locals, and everything with a destructor lives in the caller's frame.

struct PngIo {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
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
  const std::size_t stride = image->rowbytes + 1;
  image->pixels = std::make_unique_for_overwrite<unsigned char[]>(stride * image->height);
  image->rows.resize(image->height);
  for (png_uint_32 y = 0; y < image->height; ++y) {
    image->rows[y] = image->pixels.get() + y * stride + 1;
    // libpng keeps the bits past the last pixel of a sub-byte row as they were; left to the
    // allocator they would carry stray heap bytes into the file.
    image->rows[y][image->rowbytes - 1] = 0;
  }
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
    png_byte* out = base + y * (out_rowbytes + 1) + 1;
    for (png_uint_32 x = 0; x < image->width; ++x) std::memmove(out + x * out_pixel, in + x * pixel, out_pixel);
    image->rows[y] = out;
  }
  image->rowbytes = out_rowbytes;
  image->color_type &= ~PNG_COLOR_MASK_ALPHA;
}

void PutBigEndian32(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

void PutBigEndian16(unsigned char* p, std::uint16_t value) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

void AppendChunk(std::vector<unsigned char>* out, const char (&type)[5], const unsigned char* data, std::size_t size) {
  unsigned char length[4];
  PutBigEndian32(length, static_cast<std::uint32_t>(size));
  out->insert(out->end(), length, length + 4);
  const auto* type_bytes = reinterpret_cast<const unsigned char*>(type);
  out->insert(out->end(), type_bytes, type_bytes + 4);
  if (size > 0) out->insert(out->end(), data, data + size);
  std::uint32_t crc = libdeflate_crc32(0, type_bytes, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);
  unsigned char crc_bytes[4];
  PutBigEndian32(crc_bytes, crc);
  out->insert(out->end(), crc_bytes, crc_bytes + 4);
}

// libpng leaves out a transparent colour that no sample of the bit depth can match, and so
// do we: a reader may refuse it.
bool TransColorFits(const PngImage& image) {
  const unsigned limit = (1u << image.bit_depth) - 1;
  const PngTransColor& t = image.trans_color;
  if ((image.color_type & PNG_COLOR_MASK_COLOR) == 0) return t.gray <= limit;
  return t.red <= limit && t.green <= limit && t.blue <= limit;
}

// The row filters of the PNG format.
enum RowFilter : unsigned char { kFilterNone, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth };

// libpng's measure of a filtered byte: its value read as a signed magnitude.
inline unsigned ByteCost(unsigned v) { return v < 128 ? v : 256 - v; }

// The four predicting filters, one loop each, every loop also summing its row's cost. The
// first pixel has no left neighbour (taken as zero, so Paeth predicts the byte above); after
// it each loop reads only unfiltered bytes and has no branches, so the compiler can run it
// on vectors. The functions return the row's cost.
std::uint64_t FilterSub(const unsigned char* cur, std::size_t n, std::size_t bpp, unsigned char* out) {
  std::uint64_t cost = 0;
  for (std::size_t x = 0; x < bpp; ++x) cost += ByteCost(out[x] = cur[x]);
  for (std::size_t x = bpp; x < n; ++x) cost += ByteCost(out[x] = static_cast<unsigned char>(cur[x] - cur[x - bpp]));
  return cost;
}

std::uint64_t FilterUp(const unsigned char* cur, const unsigned char* prev, std::size_t n, unsigned char* out) {
  std::uint64_t cost = 0;
  for (std::size_t x = 0; x < n; ++x) cost += ByteCost(out[x] = static_cast<unsigned char>(cur[x] - prev[x]));
  return cost;
}

std::uint64_t FilterAverage(const unsigned char* cur, const unsigned char* prev, std::size_t n, std::size_t bpp,
                            unsigned char* out) {
  std::uint64_t cost = 0;
  for (std::size_t x = 0; x < bpp; ++x) cost += ByteCost(out[x] = static_cast<unsigned char>(cur[x] - (prev[x] >> 1)));
  for (std::size_t x = bpp; x < n; ++x) {
    cost += ByteCost(out[x] = static_cast<unsigned char>(cur[x] - ((cur[x - bpp] + prev[x]) >> 1)));
  }
  return cost;
}

std::uint64_t FilterPaeth(const unsigned char* cur, const unsigned char* prev, std::size_t n, std::size_t bpp,
                          unsigned char* out) {
  std::uint64_t cost = 0;
  for (std::size_t x = 0; x < bpp; ++x) cost += ByteCost(out[x] = static_cast<unsigned char>(cur[x] - prev[x]));
  for (std::size_t x = bpp; x < n; ++x) {
    const int a = cur[x - bpp], b = prev[x], c = prev[x - bpp];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int predictor = (pa <= pb) & (pa <= pc) ? a : pb <= pc ? b : c;
    cost += ByteCost(out[x] = static_cast<unsigned char>(cur[x] - predictor));
  }
  return cost;
}

std::uint64_t RowCost(const unsigned char* row, std::size_t n) {
  std::uint64_t cost = 0;
  for (std::size_t x = 0; x < n; ++x) cost += ByteCost(row[x]);
  return cost;
}

// Filters every row in place and writes its filter type into the spare byte before it.
// With `adaptive`, each row gets the filter whose output has the smallest cost, libpng's
// heuristic, ties going to the simpler filter; otherwise every row is left unfiltered.
// Rows are filtered from the bottom up, so the row above is still unfiltered when it is
// needed as a predictor.
void FilterRows(PngImage* image, bool adaptive) {
  const std::size_t n = image->rowbytes;
  if (!adaptive) {
    for (png_uint_32 y = 0; y < image->height; ++y) image->rows[y][-1] = kFilterNone;
    return;
  }
  const int bits_per_pixel = image->bit_depth * (image->color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                 : image->color_type == PNG_COLOR_TYPE_RGB     ? 3
                                                 : image->color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                                                   : 1);
  const std::size_t bpp = std::min<std::size_t>(std::max(1, bits_per_pixel / 8), n);
  std::vector<unsigned char> scratch(n * 4);
  std::vector<unsigned char> zero_row(n, 0);
  unsigned char* const filtered[4] = {scratch.data(), scratch.data() + n, scratch.data() + 2 * n, scratch.data() + 3 * n};
  for (png_uint_32 y = image->height; y-- > 0;) {
    unsigned char* cur = image->rows[y];
    const unsigned char* prev = y > 0 ? image->rows[y - 1] : zero_row.data();
    const std::uint64_t costs[5] = {RowCost(cur, n), FilterSub(cur, n, bpp, filtered[0]),
                                    FilterUp(cur, prev, n, filtered[1]), FilterAverage(cur, prev, n, bpp, filtered[2]),
                                    FilterPaeth(cur, prev, n, bpp, filtered[3])};
    RowFilter best = kFilterNone;
    for (int f = kFilterSub; f <= kFilterPaeth; ++f) {
      if (costs[f] < costs[best]) best = static_cast<RowFilter>(f);
    }
    if (best != kFilterNone) std::memcpy(cur, filtered[best - kFilterSub], n);
    cur[-1] = best;
  }
}

}  // namespace

Error DecodePng(const std::vector<unsigned char>& data, PngImage* image) {
  PngIo io;
  io.data = data.data();
  io.size = data.size();
  PngReadHandle handle(&io);
  if (handle.info() == nullptr) return Error("png: out of memory");
  if (!ReadPng(handle.png(), handle.info(), &io, image)) {
    if (std::strcmp(io.message, "image too large") == 0) {
      return Error("image too large: " + Dimensions(image->width, image->height));
    }
    return Error(std::string("png: ") + io.message);
  }
  DropOpaqueAlpha(image);
  return {};
}

Error EncodePng(PngImage* image, std::vector<unsigned char>* out) {
  const bool grey = (image->color_type & PNG_COLOR_MASK_COLOR) == 0;
  // Row filters rarely help palette or sub-byte images, which is libpng's own advice.
  const bool adaptive = image->color_type != PNG_COLOR_TYPE_PALETTE && image->bit_depth >= 8;
  FilterRows(image, adaptive);

  std::vector<unsigned char> compressed;
  if (!DeflateRows(image->pixels.get(), image->rowbytes + 1, image->height, adaptive, &compressed)) {
    return Error("png: deflate failed");
  }
  const std::size_t compressed_bytes = compressed.size();
  image->pixels.reset();
  image->rows.clear();

  static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out->assign(std::begin(kSignature), std::end(kSignature));
  out->reserve(64 + image->palette.size() * 3 + image->palette_alpha.size() + compressed_bytes +
               (compressed_bytes / kIdatBytes + 1) * 12);

  unsigned char header[13] = {};
  PutBigEndian32(header, image->width);
  PutBigEndian32(header + 4, image->height);
  header[8] = static_cast<unsigned char>(image->bit_depth);
  header[9] = static_cast<unsigned char>(image->color_type);
  AppendChunk(out, "IHDR", header, sizeof header);

  if (!image->palette.empty() && !grey) {
    std::vector<unsigned char> palette;
    for (const PngPaletteEntry& entry : image->palette) palette.insert(palette.end(), {entry.red, entry.green, entry.blue});
    AppendChunk(out, "PLTE", palette.data(), palette.size());
  }
  if (!image->palette_alpha.empty()) {
    AppendChunk(out, "tRNS", image->palette_alpha.data(), image->palette_alpha.size());
  } else if (image->has_trans_color && TransColorFits(*image)) {
    const PngTransColor& t = image->trans_color;
    unsigned char trans[6] = {};
    if (grey) {
      PutBigEndian16(trans, t.gray);
      AppendChunk(out, "tRNS", trans, 2);
    } else {
      PutBigEndian16(trans, t.red);
      PutBigEndian16(trans + 2, t.green);
      PutBigEndian16(trans + 4, t.blue);
      AppendChunk(out, "tRNS", trans, 6);
    }
  }
  for (std::size_t at = 0; at < compressed_bytes; at += kIdatBytes) {
    AppendChunk(out, "IDAT", compressed.data() + at, std::min(kIdatBytes, compressed_bytes - at));
  }
  AppendChunk(out, "IEND", nullptr, 0);
  return {};
}

}  // namespace vexilo::image
