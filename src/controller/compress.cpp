#include "controller/compress.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "controller/helpers.h"

namespace vexilo {
namespace {

// A small file can claim a huge image; the pixel buffer is sized from the header, so the
// claim is checked before anything is allocated. 100 megapixels is far beyond any camera
// photo that fits the upload size limit, and bounds one decode to well under a gigabyte.
constexpr std::uint64_t kMaxPixels = 100'000'000;
constexpr png_uint_32 kMaxPngSide = 1'000'000;
// Uploads stop at 15 MiB long before this; the cap only keeps a stray huge file from
// being read into memory whole.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;
constexpr std::size_t kSniffBytes = 512;
constexpr int kJpegQuality = 75;

constexpr char kOpenFailed[] = "图片打开失败:";
constexpr char kMimeFailed[] = "读取MIME失败:";
constexpr char kDecodeFailed[] = "图片解码失败:";
constexpr char kPngEncodeFailed[] = "压缩PNG图片失败:";
constexpr char kJpegEncodeFailed[] = "压缩JPEG图片失败:";

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now so the caller sees the error a delayed write-back may report.
  int Close() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_;
};

// A temporary file that disappears unless it was renamed into place.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    fd_.Close();
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const noexcept { return path_; }
  UniqueFd& fd() noexcept { return fd_; }
  void Keep() noexcept { kept_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

std::string SystemError(const std::string& operation, const std::string& path, int error) {
  return operation + " " + path + ": " + std::generic_category().message(error);
}

Error Fail(const char* message, const std::string& path, const std::string& reason) {
  WriteLog(std::string(message) + path + "失败原因:" + reason);
  return Error(reason);
}

enum class Kind { kOther, kPng, kJpeg };

// Only the two signatures the upload acts on; every other sniffing result means "leave it".
Kind Sniff(const unsigned char (&head)[kSniffBytes]) {
  static constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0) return Kind::kPng;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Kind::kJpeg;
  return Kind::kOther;
}

// Reads until the buffer is full or the file ends; returns the count or -1 with errno set.
ssize_t ReadFully(int fd, unsigned char* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The whole file, or an error text.
std::string ReadWhole(int fd, const std::string& path, std::vector<unsigned char>* data) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
  std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (expected > kMaxFileBytes) return "file too large: " + std::to_string(expected) + " bytes";
  // One byte more than the size tells a file that grew since the stat from one that did not.
  data->resize(expected + 1);
  ssize_t n = ReadFully(fd, data->data(), data->size(), 0);
  if (n < 0) return SystemError("read", path, errno);
  if (static_cast<std::size_t>(n) > expected) return "file changed while it was read";
  data->resize(static_cast<std::size_t>(n));
  return {};
}

std::string Dimensions(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// ---------------------------------------------------------------------------------------
// PNG. libpng reports errors by longjmp; the functions that call setjmp keep only trivially
// destructible locals, and everything with a destructor lives in the caller's frame.

struct PngImage {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::size_t rowbytes = 0;
  std::unique_ptr<png_byte[]> pixels;
  std::vector<png_bytep> rows;
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;
  bool has_trans_color = false;
  png_color_16 trans_color{};
};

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
  if (std::uint64_t{image->width} * image->height > kMaxPixels) png_error(png, "image too large");
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  image->rowbytes = png_get_rowbytes(png, info);
  image->pixels = std::make_unique_for_overwrite<png_byte[]>(image->rowbytes * image->height);
  image->rows.resize(image->height);
  for (png_uint_32 y = 0; y < image->height; ++y) image->rows[y] = image->pixels.get() + y * image->rowbytes;
  png_read_image(png, image->rows.data());
  png_read_end(png, nullptr);

  png_colorp palette = nullptr;
  int palette_size = 0;
  if (png_get_PLTE(png, info, &palette, &palette_size) != 0) image->palette.assign(palette, palette + palette_size);
  png_bytep alpha = nullptr;
  int alpha_size = 0;
  png_color_16p trans_color = nullptr;
  if (png_get_tRNS(png, info, &alpha, &alpha_size, &trans_color) != 0) {
    if (image->color_type == PNG_COLOR_TYPE_PALETTE && alpha != nullptr) {
      image->palette_alpha.assign(alpha, alpha + alpha_size);
    } else if (trans_color != nullptr) {
      image->has_trans_color = true;
      image->trans_color = *trans_color;
    }
  }
  return true;
}

bool WritePng(png_structp png, png_infop info, PngIo* io, PngImage* image) {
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
    png_set_PLTE(png, info, image->palette.data(), static_cast<int>(image->palette.size()));
  }
  if (!image->palette_alpha.empty()) {
    png_set_tRNS(png, info, image->palette_alpha.data(), static_cast<int>(image->palette_alpha.size()),
                 nullptr);
  } else if (image->has_trans_color) {
    png_set_tRNS(png, info, nullptr, 0, &image->trans_color);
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

  const std::size_t out_pixel = pixel - sample;
  const std::size_t out_rowbytes = out_pixel * image->width;
  auto pixels = std::make_unique_for_overwrite<png_byte[]>(out_rowbytes * image->height);
  for (png_uint_32 y = 0; y < image->height; ++y) {
    const png_byte* in = image->rows[y];
    png_byte* out = pixels.get() + y * out_rowbytes;
    for (png_uint_32 x = 0; x < image->width; ++x) std::memcpy(out + x * out_pixel, in + x * pixel, out_pixel);
    image->rows[y] = out;
  }
  image->pixels = std::move(pixels);
  image->rowbytes = out_rowbytes;
  image->color_type &= ~PNG_COLOR_MASK_ALPHA;
}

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
  if (!WritePng(handle.png(), handle.info(), &io, image)) return std::string("png: ") + io.message;
  return {};
}

// ---------------------------------------------------------------------------------------
// JPEG.

struct TjDestroy {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

struct TjFree {
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};

struct JpegImage {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 (grey) or 3 (RGB)
  std::unique_ptr<unsigned char[]> pixels;
};

std::uint16_t Read16(const unsigned char* p, bool little) {
  return little ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t Read32(const unsigned char* p, bool little) {
  return little ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24
                : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// The orientation tag (0x0112) of IFD0 in the first Exif APP1 segment; 1 when absent.
int ExifOrientation(const std::vector<unsigned char>& data) {
  std::size_t pos = 2;
  while (pos + 4 <= data.size()) {
    if (data[pos] != 0xFF) return 1;
    unsigned char marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // image data begins: no more metadata
    std::size_t length = static_cast<std::size_t>(data[pos + 2]) << 8 | data[pos + 3];
    if (length < 2 || pos + 2 + length > data.size()) return 1;
    const unsigned char* segment = data.data() + pos + 4;
    const std::size_t size = length - 2;
    if (marker == 0xE1 && size >= 14 && std::memcmp(segment, "Exif\0\0", 6) == 0) {
      const unsigned char* tiff = segment + 6;
      const std::size_t tiff_size = size - 6;
      bool little = tiff[0] == 'I' && tiff[1] == 'I';
      if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
      if (Read16(tiff + 2, little) != 42) return 1;
      std::uint32_t ifd = Read32(tiff + 4, little);
      if (ifd > tiff_size || tiff_size - ifd < 2) return 1;
      std::size_t entries = Read16(tiff + ifd, little);
      for (std::size_t i = 0; i < entries; ++i) {
        std::size_t entry = ifd + 2 + i * 12;
        if (entry + 12 > tiff_size) return 1;
        if (Read16(tiff + entry, little) != 0x0112) continue;
        if (Read16(tiff + entry + 2, little) != 3) return 1;  // must be SHORT
        int value = Read16(tiff + entry + 8, little);
        return value >= 1 && value <= 8 ? value : 1;
      }
      return 1;
    }
    pos += 2 + length;
  }
  return 1;
}

// Turns the stored pixels upright for the EXIF orientation. Each output row walks the
// source from an origin with one pixel step per column and one per row.
void ApplyOrientation(JpegImage* image, int orientation) {
  if (orientation <= 1 || orientation > 8) return;
  const std::int64_t w = image->width;
  const std::int64_t h = image->height;
  std::int64_t origin = 0, step_x = 1, step_y = w;
  switch (orientation) {
    case 2: origin = w - 1; step_x = -1; step_y = w; break;                 // mirrored
    case 3: origin = (h - 1) * w + w - 1; step_x = -1; step_y = -w; break;  // 180°
    case 4: origin = (h - 1) * w; step_x = 1; step_y = -w; break;           // flipped
    case 5: origin = 0; step_x = w; step_y = 1; break;                      // transposed
    case 6: origin = (h - 1) * w; step_x = -w; step_y = 1; break;           // 90° clockwise
    case 7: origin = (h - 1) * w + w - 1; step_x = -w; step_y = -1; break;  // transversed
    case 8: origin = w - 1; step_x = w; step_y = -1; break;                 // 90° anticlockwise
  }
  const bool swapped = orientation >= 5;
  const std::int64_t out_w = swapped ? h : w;
  const std::int64_t out_h = swapped ? w : h;
  const std::size_t n = static_cast<std::size_t>(image->channels);
  auto out = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(w * h) * n);
  const unsigned char* in = image->pixels.get();
  unsigned char* dst = out.get();
  for (std::int64_t y = 0; y < out_h; ++y) {
    std::int64_t src = origin + y * step_y;
    for (std::int64_t x = 0; x < out_w; ++x, src += step_x, dst += n) {
      std::memcpy(dst, in + static_cast<std::size_t>(src) * n, n);
    }
  }
  image->pixels = std::move(out);
  image->width = static_cast<int>(out_w);
  image->height = static_cast<int>(out_h);
}

std::string TjMessage(void* handle) { return std::string("jpeg: ") + tjGetErrorStr2(handle); }

std::string DecodeJpeg(const std::vector<unsigned char>& data, JpegImage* image) {
  TjHandle tj(tjInitDecompress());
  if (!tj) return TjMessage(nullptr);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &width, &height, &subsampling, &colorspace) != 0) {
    return TjMessage(tj.get());
  }
  if (width <= 0 || height <= 0 || std::uint64_t(width) * std::uint64_t(height) > kMaxPixels) {
    return "image too large: " + Dimensions(width, height);
  }
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int format = colorspace == TJCS_GRAY ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(pixels * tjPixelSize[format]);
  if (tjDecompress2(tj.get(), data.data(), data.size(), buffer.get(), width, 0, height, format,
                    TJFLAG_ACCURATEDCT) != 0) {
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
    auto rgb = std::make_unique_for_overwrite<unsigned char[]>(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
      const unsigned char* p = buffer.get() + i * 4;
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<unsigned char>((p[c] * p[3] + 127) / 255);
    }
    image->channels = 3;
    image->pixels = std::move(rgb);
  } else {
    image->channels = format == TJPF_GRAY ? 1 : 3;
    image->pixels = std::move(buffer);
  }
  ApplyOrientation(image, ExifOrientation(data));
  return {};
}

std::string EncodeJpeg(const JpegImage& image, std::vector<unsigned char>* out) {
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

// ---------------------------------------------------------------------------------------

struct Decoded {
  Kind kind = Kind::kOther;
  PngImage png;
  JpegImage jpeg;
};

std::string Decode(const std::vector<unsigned char>& data, Decoded* decoded) {
  try {
    return decoded->kind == Kind::kPng ? DecodePng(data, &decoded->png) : DecodeJpeg(data, &decoded->jpeg);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

std::string Encode(Decoded* decoded, std::vector<unsigned char>* out) {
  try {
    return decoded->kind == Kind::kPng ? EncodePng(&decoded->png, out) : EncodeJpeg(decoded->jpeg, out);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

std::string WriteAll(int fd, const std::vector<unsigned char>& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string ParentFolder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SyncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

Error Compress(const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in) return Fail(kOpenFailed, path, SystemError("open", path, errno));

  unsigned char head[kSniffBytes] = {};
  ssize_t got = ReadFully(in.get(), head, sizeof head, 0);
  if (got < 0) return Fail(kMimeFailed, path, SystemError("read", path, errno));
  if (got == 0) return Fail(kMimeFailed, path, "EOF");

  Decoded decoded;
  decoded.kind = Sniff(head);
  if (decoded.kind == Kind::kOther) return {};

  std::vector<unsigned char> data;
  std::string failure = ReadWhole(in.get(), path, &data);
  if (failure.empty()) failure = Decode(data, &decoded);
  if (!failure.empty()) return Fail(kDecodeFailed, path, failure);
  data = {};

  struct stat original {};
  if (::fstat(in.get(), &original) != 0) return Fail(kOpenFailed, path, SystemError("stat", path, errno));
  in.Close();

  // A symlink is followed, as a write through it would be: the file it names is replaced.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(kOpenFailed, path, SystemError("open", path, errno));
  const std::string target = resolved.get();
  {
    // The file must still be there and be writable by us: replacing a read-only file by
    // rename would slip past the protection its owner gave it. No O_CREAT, no O_TRUNC.
    UniqueFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!probe) return Fail(kOpenFailed, path, SystemError("open", path, errno));
  }
  const std::string folder = ParentFolder(target);
  std::string temp_path = folder + "/.vexilo-compress-XXXXXX";
  int temp_fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (temp_fd < 0) return Fail(kOpenFailed, path, SystemError("create temporary file in", folder, errno));
  TempFile temp(temp_path, temp_fd);

  const char* encode_failed = decoded.kind == Kind::kPng ? kPngEncodeFailed : kJpegEncodeFailed;
  std::vector<unsigned char> encoded;
  failure = Encode(&decoded, &encoded);
  if (failure.empty()) failure = WriteAll(temp.fd().get(), encoded, temp.path());
  if (failure.empty()) {
    if (::fchown(temp.fd().get(), original.st_uid, original.st_gid) != 0) {
      // Only root may give a file away; the mode below is kept either way.
    }
    if (::fchmod(temp.fd().get(), original.st_mode & 07777) != 0) {
      failure = SystemError("chmod", temp.path(), errno);
    } else if (::fsync(temp.fd().get()) != 0) {
      failure = SystemError("fsync", temp.path(), errno);
    } else if (temp.fd().Close() != 0) {
      failure = SystemError("close", temp.path(), errno);
    }
  }
  if (!failure.empty()) {
    WriteLog(std::string(encode_failed) + path + "失败原因:" + failure);
    return {};
  }

  // The file may have gone or been replaced by a newer one while we encoded; renaming
  // would then bring back a deleted file or overwrite the user's newer copy.
  struct stat current {};
  if (::stat(target.c_str(), &current) != 0) return Fail(kOpenFailed, path, SystemError("open", path, errno));
  if (current.st_dev != original.st_dev || current.st_ino != original.st_ino) {
    return Fail(kOpenFailed, path, "open " + path + ": file was replaced while it was compressed");
  }
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    return Fail(kOpenFailed, path, SystemError("rename to", path, errno));
  }
  temp.Keep();
  SyncFolder(folder);
  return {};
}

}  // namespace

Error CompressImage(const std::string& path) {
  try {
    return Compress(path);
  } catch (const std::exception& e) {
    // Only allocation of log text and paths can get here; nothing was replaced.
    return Error(e.what());
  }
}

}  // namespace vexilo
