#include "image/compress.h"

#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "support/photo_tags.h"
#include "support/sandbox.h"

namespace vexilo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::Sandbox;
using test::WriteFile;

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The part of a replacement file's name that ties it to its photo: FNV-1a of the name.
std::string ReplacementHash(const std::string& name) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// ---- JPEG helpers --------------------------------------------------------------------

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

// Smooth gradients with noise: compresses like a photo, unlike flat colour.
std::vector<unsigned char> PhotoPixels(int width, int height, int channels, unsigned seed = 1) {
  std::vector<unsigned char> pixels(std::size_t(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        seed = seed * 1664525u + 1013904223u;
        int value = (x * (c + 1) * 255 / width + y * 255 / height) / 2 + int(seed >> 28) - 8;
        pixels[(std::size_t(y) * width + x) * channels + c] = static_cast<unsigned char>(std::clamp(value, 0, 255));
      }
    }
  }
  return pixels;
}

std::string MakeJpeg(const std::vector<unsigned char>& pixels, int width, int height, int format, int subsampling,
                     int quality, int flags = 0) {
  TjHandle tj(tjInitCompress());
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj.get(), pixels.data(), width, 0, height, format, &jpeg, &size, subsampling, quality, flags), 0)
      << tjGetErrorStr2(tj.get());
  std::string bytes(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  return bytes;
}

std::string MakePhotoJpeg(int width, int height, int quality = 95, int flags = 0) {
  return MakeJpeg(PhotoPixels(width, height, 3), width, height, TJPF_RGB, TJSAMP_444, quality, flags);
}

struct JpegInfo {
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  std::vector<unsigned char> rgb;
};

JpegInfo ReadJpeg(const std::string& bytes) {
  JpegInfo info;
  TjHandle tj(tjInitDecompress());
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj.get(), data, bytes.size(), &info.width, &info.height, &info.subsampling,
                          &info.colorspace) != 0) {
    ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(tj.get());
    return info;
  }
  if (info.colorspace == TJCS_CMYK || info.colorspace == TJCS_YCCK) return info;  // no RGB output for these
  info.rgb.resize(std::size_t(info.width) * info.height * 3);
  EXPECT_EQ(tjDecompress2(tj.get(), data, bytes.size(), info.rgb.data(), info.width, 0, info.height, TJPF_RGB, 0), 0);
  return info;
}

// The first table of the first DQT segment: its first entry is 16 scaled for the quality.
int FirstQuantiser(const std::string& jpeg) {
  std::size_t dqt = jpeg.find("\xFF\xDB");
  return dqt == std::string::npos ? -1 : static_cast<unsigned char>(jpeg[dqt + 5]);
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

bool HasMarker(const std::string& jpeg, unsigned char marker) {
  return jpeg.find(std::string{'\xFF', static_cast<char>(marker)}) != std::string::npos;
}

// Whole segments (marker, length, payload) put right after SOI.
std::string Segment(unsigned char marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8), static_cast<char>(length)} +
         payload;
}
std::string WithSegmentsAfterSoi(const std::string& jpeg, const std::string& segments) {
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}
// IPTC in Photoshop's block: a caption (2:120), a keyword (2:25) and a copyright (2:116).
const std::string kIptc = Segment(0xED, std::string("Photoshop 3.0\0008BIM\x04\x04\0\0\0\0\0\x26", 26) +
                                            std::string("\x1c\x02\x78\0\x0dLighthouse at", 18) +
                                            std::string("\x1c\x02\x19\0\x05" "coast", 10) +
                                            std::string("\x1c\x02\x74\0\x05(c) A", 10));
const std::string kComment = Segment(0xFE, "Holiday, day 3");
const std::string kMakerBlock = Segment(0xEA, "maker block");

// ---- PNG helpers ---------------------------------------------------------------------

struct PngPixels {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = -1, interlace = -1;
  std::vector<std::uint16_t> rgba;  // every file expanded to 16-bit RGBA
};

struct PngSource {
  const std::string* bytes;
  std::size_t offset;
};

void ThrowToSetjmp(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Quiet(png_structp, png_const_charp) {}
void ReadFromString(png_structp png, png_bytep out, std::size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes->size() - source->offset < length) png_error(png, "short");
  std::memcpy(out, source->bytes->data() + source->offset, length);
  source->offset += length;
}

bool ExpandPng(png_structp png, png_infop info, PngSource* source, PngPixels* out, std::vector<png_byte>* buffer,
               std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, ReadFromString);
  png_read_info(png, info);
  png_get_IHDR(png, info, &out->width, &out->height, &out->bit_depth, &out->color_type, &out->interlace, nullptr,
               nullptr);
  png_set_expand(png);
  png_set_expand_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  buffer->resize(std::size_t(out->width) * out->height * 8);
  rows->resize(out->height);
  for (png_uint_32 y = 0; y < out->height; ++y) (*rows)[y] = buffer->data() + std::size_t(y) * out->width * 8;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

PngPixels ReadPng(const std::string& bytes) {
  PngPixels out;
  PngSource source{&bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ThrowToSetjmp, Quiet);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> buffer;
  std::vector<png_bytep> rows;
  bool ok = ExpandPng(png, info, &source, &out, &buffer, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    ADD_FAILURE() << "not a readable PNG";
    return out;
  }
  out.rgba.resize(buffer.size() / 2);
  for (std::size_t i = 0; i < out.rgba.size(); ++i) out.rgba[i] = std::uint16_t(buffer[2 * i] << 8 | buffer[2 * i + 1]);
  return out;
}

// The pixels as a PNG file written by libpng's simplified API (format: PNG_FORMAT_RGB and so on).
std::string EncodePixels(const std::vector<unsigned char>& pixels, int width, int height, png_uint_32 format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string bytes(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr));
  bytes.resize(size);
  return bytes;
}

std::string MakeRgbaPng(int width, int height, unsigned char alpha) {
  std::vector<unsigned char> pixels = PhotoPixels(width, height, 4);
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = alpha;
  return EncodePixels(pixels, width, height, PNG_FORMAT_RGBA);
}

std::string Chunk(const char* type, const std::string& data) {
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>(data.size() >> shift));
  chunk += std::string(type, 4) + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>(crc >> shift));
  return chunk;
}

// The same rows written by libpng at zlib level 9 with its adaptive filters (none for palette
// and sub-byte images): the size the recompression must not exceed.
struct PngSink {
  std::string bytes;
};
void AppendToString(png_structp png, png_bytep data, std::size_t length) {
  static_cast<PngSink*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), length);
}
void NoFlush(png_structp) {}

bool RewriteAtZlib9(png_structp in, png_infop in_info, png_structp out, png_infop out_info, PngSource* source,
                    PngSink* sink, std::vector<png_byte>* buffer, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(in)) || setjmp(png_jmpbuf(out))) return false;
  png_set_read_fn(in, source, ReadFromString);
  png_read_info(in, in_info);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(in, in_info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  png_set_interlace_handling(in);
  png_read_update_info(in, in_info);
  const std::size_t rowbytes = png_get_rowbytes(in, in_info);
  buffer->resize(rowbytes * height);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = buffer->data() + y * rowbytes;
  png_read_image(in, rows->data());
  png_read_end(in, nullptr);

  png_set_write_fn(out, sink, AppendToString, NoFlush);
  png_set_compression_level(out, Z_BEST_COMPRESSION);
  png_set_compression_mem_level(out, MAX_MEM_LEVEL);
  png_set_compression_buffer_size(out, std::size_t{1} << 18);
  const bool filtered = color_type != PNG_COLOR_TYPE_PALETTE && bit_depth >= 8;
  png_set_filter(out, PNG_FILTER_TYPE_BASE, filtered ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
  png_set_IHDR(out, out_info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_colorp palette = nullptr;
  int palette_size = 0;
  if (png_get_PLTE(in, in_info, &palette, &palette_size) != 0) png_set_PLTE(out, out_info, palette, palette_size);
  png_bytep alpha = nullptr;
  int alpha_size = 0;
  png_color_16p trans = nullptr;
  if (png_get_tRNS(in, in_info, &alpha, &alpha_size, &trans) != 0) png_set_tRNS(out, out_info, alpha, alpha_size, trans);
  png_write_info(out, out_info);
  png_write_image(out, rows->data());
  png_write_end(out, out_info);
  return true;
}

std::size_t Zlib9Size(const std::string& png_bytes) {
  PngSource source{&png_bytes, 0};
  PngSink sink;
  png_structp in = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ThrowToSetjmp, Quiet);
  png_infop in_info = png_create_info_struct(in);
  png_structp out = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ThrowToSetjmp, Quiet);
  png_infop out_info = png_create_info_struct(out);
  std::vector<png_byte> buffer;
  std::vector<png_bytep> rows;
  bool ok = RewriteAtZlib9(in, in_info, out, out_info, &source, &sink, &buffer, &rows);
  png_destroy_read_struct(&in, &in_info, nullptr);
  png_destroy_write_struct(&out, &out_info);
  EXPECT_TRUE(ok) << "libpng could not rewrite the file";
  return sink.bytes.size();
}

// The bytes of a PNG's metadata chunks, which the recompression carries over from the source
// and libpng's level-9 rewrite above leaves out.
std::size_t MetadataChunkBytes(const std::string& png) {
  std::size_t bytes = 0;
  for (const test::PngChunkData& c : test::PngChunks(png)) {
    // What the compression carries over: colour, EXIF, text, time, density, and every other
    // ancillary chunk marked safe to copy.
    const bool ancillary = (c.type[0] & 0x20) != 0, safe_to_copy = (c.type[3] & 0x20) != 0;
    if (c.type == "iCCP" || c.type == "sRGB" || c.type == "gAMA" || c.type == "cHRM" || c.type == "tIME" ||
        c.type == "pCAL" || c.type == "sCAL" || c.type == "sTER" || (ancillary && safe_to_copy)) {
      bytes += c.data.size() + 12;
    }
  }
  return bytes;
}

// ImageMagick reads both files to the same pixels; false when it differs or cannot read them.
bool MagickSeesSamePixels(const fs::path& a, const fs::path& b) {
  // Both paths are ours, inside the sandbox or the test data, so quoting is enough.
  std::string command = "compare -metric AE '" + a.string() + "' '" + b.string() + "' null: 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

bool HasTool(const char* name) { return std::system(("command -v " + std::string(name) + " >/dev/null").c_str()) == 0; }

// ---- Fixture -------------------------------------------------------------------------

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogPath((sandbox_ / "error.log").string()); }
  void TearDown() override { SetLogPath("logs/vexilo.log"); }

  fs::path Put(const std::string& name, const std::string& bytes) {
    fs::path path = sandbox_ / name;
    WriteFile(path, bytes);
    return path;
  }

  fs::path CopyTestImage(const std::string& relative, const std::string& name = "") {
    fs::path target = sandbox_ / (name.empty() ? fs::path(relative).filename().string() : name);
    fs::copy_file(test::TestDataDir() / relative, target, fs::copy_options::overwrite_existing);
    // The shared images are read-only, and a read-only file is refused like the user's would be.
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    return target;
  }

  // Log entries without their time stamps.
  std::vector<std::string> LogEntries() const {
    std::vector<std::string> entries;
    std::string log = ReadFile(sandbox_ / "error.log");
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      std::string line = log.substr(start, end - start);
      entries.push_back(line.size() > 20 ? line.substr(20) : line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return entries;
  }

  // Asserts one log entry: message, path, "失败原因:" and the returned error's text.
  void ExpectLogged(const std::string& message, const fs::path& path, const Error& error) {
    EXPECT_TRUE(error);
    std::vector<std::string> entries = LogEntries();
    ASSERT_EQ(entries.size(), 1u) << ReadFile(sandbox_ / "error.log");
    EXPECT_FALSE(error.message().empty());
    EXPECT_EQ(entries[0], message + path.string() + "失败原因:" + error.message());
  }

  // Only the compressed files and the log: no temporary file was left behind.
  void ExpectNoLeftovers(std::size_t files) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(sandbox_.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind(".vexilo", 0), std::string::npos) << entry.path();
      ++count;
    }
    EXPECT_LE(count, files + 1);
  }

  Sandbox sandbox_;
};

#define REQUIRE_TESTDATA()                                                                   \
  if (test::TestDataDir().empty()) GTEST_SKIP() << "public test images (shared/testdata) absent; " \
                                                   "set VEXILO_TESTDATA to run this test"

// ---- PNG -----------------------------------------------------------------------------

TEST_F(CompressTest, PngSuiteReencodesLosslesslyInItsColourTypeAndNoLarger) {
  REQUIRE_TESTDATA();
  const bool magick = HasTool("compare");
  if (!magick) std::cout << "ImageMagick's compare is not installed: pixels are checked with libpng only\n";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(test::TestDataDir() / "pngsuite")) {
    std::string name = entry.path().filename().string();
    // Files starting with x are the suite's broken ones.
    if (name[0] == 'x' || entry.path().extension() != ".png") continue;
    SCOPED_TRACE(name);
    fs::path path = CopyTestImage("pngsuite/" + name);
    std::string before = ReadFile(path);

    Error error = CompressImage(path.string());
    ASSERT_FALSE(error) << error.message();
    std::string after = ReadFile(path);
    PngPixels original = ReadPng(before);
    PngPixels rewritten = ReadPng(after);

    EXPECT_EQ(rewritten.width, original.width);
    EXPECT_EQ(rewritten.height, original.height);
    EXPECT_EQ(rewritten.bit_depth, original.bit_depth);
    EXPECT_EQ(rewritten.interlace, PNG_INTERLACE_NONE);
    EXPECT_TRUE(rewritten.rgba == original.rgba);
    if (rewritten.color_type != original.color_type) {
      // Only an alpha channel that is opaque everywhere may go.
      EXPECT_EQ(rewritten.color_type, original.color_type & ~PNG_COLOR_MASK_ALPHA);
      for (std::size_t i = 3; i < original.rgba.size(); i += 4) ASSERT_EQ(original.rgba[i], 0xFFFF);
    }
    // A file the recompression cannot make smaller stays as it is.
    if (after != before) {
      EXPECT_LT(after.size(), before.size());
      EXPECT_LE(after.size() - MetadataChunkBytes(after), Zlib9Size(before));
    }
    if (magick) {
      EXPECT_TRUE(MagickSeesSamePixels(test::TestDataDir() / "pngsuite" / name, path));
    }
    ++checked;
  }
  EXPECT_GE(checked, 150);
  EXPECT_TRUE(LogEntries().empty());
}

TEST_F(CompressTest, NoisyPhotoPngIsNoLargerThanAtZlib9) {
  // Noise leaves only short matches, which cost more than the literals they replace: where a
  // deflate other than zlib's level 9 is most likely to fall behind it.
  const int width = 256, height = 192;
  const std::string bytes = EncodePixels(PhotoPixels(width, height, 3, 7), width, height, PNG_FORMAT_RGB);
  ASSERT_FALSE(bytes.empty());
  fs::path path = Put("noisy.png", bytes);

  ASSERT_FALSE(CompressImage(path.string()));
  std::string after = ReadFile(path);
  EXPECT_TRUE(ReadPng(after).rgba == ReadPng(bytes).rgba);
  EXPECT_LE(after.size() - MetadataChunkBytes(after), Zlib9Size(bytes));
}

TEST_F(CompressTest, LargePngsKeepTheirPixelsAndAreNoLargerThanAtZlib9) {
  // Past half a megabyte a sample of the rows decides between coding the bytes alone and
  // near-optimal parsing; each kind of content must end up on a coder that suits it.
  struct Case {
    const char* name;
    int width, height, channels;
    std::vector<unsigned char> pixels;
    // 0: no larger than at zlib's level 9. Otherwise a bound that only matches reach. On such
    // extreme repetition near-optimal parsing ends some percent above zlib's level 9, a few
    // hundred bytes, as it did before the sample.
    std::size_t at_most = 0;
  };
  auto with = [](std::vector<unsigned char> pixels, auto change) {
    change(pixels);
    return pixels;
  };
  const int w = 640, h = 480;
  // A 24 x 16 tile of noise repeated everywhere, like a screen's recurring widgets: matches
  // win, which no byte coder sees.
  std::vector<unsigned char> tiles = with(PhotoPixels(w, h, 3, 5), [&](std::vector<unsigned char>& p) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 3; ++x) p[std::size_t(y) * w * 3 + x] = p[std::size_t(y % 16) * w * 3 + x % 72];
  });
  const Case cases[] = {
      {"noisy photo", w, h, 3, PhotoPixels(w, h, 3)},
      // Flat between the sampled bands: a byte coder chosen on the noisy bands alone would
      // spend a bit a byte on it.
      {"photo with flat rows between the bands", w, h, 3, with(PhotoPixels(w, h, 3, 2), [&](auto& p) {
         std::fill(p.begin() + std::size_t(w) * 3 * 70, p.begin() + std::size_t(w) * 3 * 170, 0xFF);
       })},
      {"photo with a flat bottom half", w, h, 3, with(PhotoPixels(w, h, 3, 3), [&](auto& p) {
         std::fill(p.begin() + std::size_t(w) * 3 * (h / 2), p.end(), 0x40);
       })},
      {"repeated tiles", w, h, 3, tiles, std::size_t(w) * h * 3 / 50},
      {"wide and too short to sample", 4000, 60, 3, PhotoPixels(4000, 60, 3, 4)},
      {"grey", 1024, 600, 1, PhotoPixels(1024, 600, 1, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes =
        EncodePixels(c.pixels, c.width, c.height, c.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY);
    ASSERT_FALSE(bytes.empty());
    fs::path path = Put("large.png", bytes);
    ASSERT_FALSE(CompressImage(path.string()));
    std::string after = ReadFile(path);
    EXPECT_TRUE(ReadPng(after).rgba == ReadPng(bytes).rgba);
    EXPECT_LE(after.size() - MetadataChunkBytes(after), c.at_most > 0 ? c.at_most : Zlib9Size(bytes));
  }
}

TEST_F(CompressTest, CorruptPngIsReportedAndLeftAlone) {
  REQUIRE_TESTDATA();
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(test::TestDataDir() / "pngsuite")) {
    std::string name = entry.path().filename().string();
    if (name[0] != 'x') continue;
    SCOPED_TRACE(name);
    fs::path path = CopyTestImage("pngsuite/" + name);
    std::string before = ReadFile(path);
    fs::remove(sandbox_ / "error.log");

    Error error = CompressImage(path.string());
    EXPECT_EQ(ReadFile(path), before);
    // A damaged signature is not a PNG at all, and other files are uploaded as they are.
    if (before.rfind(kPngSignature, 0) == 0) {
      ExpectLogged("图片解码失败:", path, error);
    } else {
      EXPECT_FALSE(error);
      EXPECT_TRUE(LogEntries().empty());
    }
    ++checked;
  }
  EXPECT_GE(checked, 14);
}

TEST_F(CompressTest, OpaqueAlphaIsDroppedAndRealAlphaKept) {
  fs::path opaque = Put("opaque.png", MakeRgbaPng(64, 48, 0xFF));
  fs::path translucent = Put("translucent.png", MakeRgbaPng(64, 48, 0x80));
  ASSERT_FALSE(CompressImage(opaque.string()));
  ASSERT_FALSE(CompressImage(translucent.string()));
  EXPECT_EQ(ReadPng(ReadFile(opaque)).color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(ReadPng(ReadFile(translucent)).color_type, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_TRUE(ReadPng(ReadFile(opaque)).rgba == ReadPng(MakeRgbaPng(64, 48, 0xFF)).rgba);
}

TEST_F(CompressTest, PngShrinksAtBestCompressionAndKeepsItsText) {
  REQUIRE_TESTDATA();
  // z00n2c08 is stored with deflate level 0; ct1n0g04 carries tEXt chunks.
  fs::path stored = CopyTestImage("pngsuite/z00n2c08.png");
  fs::path text = CopyTestImage("pngsuite/ct1n0g04.png");
  std::size_t stored_size = fs::file_size(stored);
  std::vector<std::string> texts;
  for (const test::PngChunkData& c : test::PngChunks(ReadFile(text))) {
    if (c.type == "tEXt") texts.push_back(c.data);
  }
  ASSERT_FALSE(texts.empty());
  ASSERT_FALSE(CompressImage(stored.string()));
  ASSERT_FALSE(CompressImage(text.string()));
  EXPECT_LT(fs::file_size(stored), stored_size / 2);
  std::vector<std::string> kept;
  for (const test::PngChunkData& c : test::PngChunks(ReadFile(text))) {
    if (c.type == "tEXt") kept.push_back(c.data);
  }
  EXPECT_EQ(kept, texts);
}

TEST_F(CompressTest, HugeDimensionsInASmallFileAreRefused) {
  // 100000 x 100000 grey pixels claimed by a file of a few dozen bytes.
  std::string ihdr("\x00\x01\x86\xA0\x00\x01\x86\xA0\x08\x00\x00\x00\x00", 13);
  fs::path png = Put("huge.png", kPngSignature + Chunk("IHDR", ihdr) + Chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                                     Chunk("IEND", ""));
  std::string jpeg = MakePhotoJpeg(16, 16);
  std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, std::string("\xEA\x60\xEA\x60", 4));  // 60000 x 60000
  fs::path jpg = Put("huge.jpg", jpeg);

  for (const fs::path& path : {png, jpg}) {
    SCOPED_TRACE(path.filename().string());
    std::string before = ReadFile(path);
    fs::remove(sandbox_ / "error.log");
    Error error = CompressImage(path.string());
    ExpectLogged("图片解码失败:", path, error);
    EXPECT_NE(error.message().find("too large"), std::string::npos) << error.message();
    EXPECT_EQ(ReadFile(path), before);
  }
}

// ---- JPEG ----------------------------------------------------------------------------

TEST_F(CompressTest, JpegIsRewrittenAsBaselineQuality75OnEveryCall) {
  fs::path path = Put("photo.jpg", MakePhotoJpeg(320, 240, 95, TJFLAG_PROGRESSIVE));
  std::size_t before = fs::file_size(path);

  ASSERT_FALSE(CompressImage(path.string()));
  std::string once = ReadFile(path);
  JpegInfo info = ReadJpeg(once);
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(info.subsampling, TJSAMP_420);
  EXPECT_EQ(FirstQuantiser(once), 8);  // 16 at quality 75
  EXPECT_TRUE(HasMarker(once, 0xC0));  // baseline frame
  EXPECT_FALSE(HasMarker(once, 0xC2));  // no progressive frame left
  EXPECT_LT(once.size(), before);

  // A retried upload compresses again; a file that already is the encoder's output is left
  // as it is, so retries do not degrade the photo further.
  ino_t first = Inode(path);
  ASSERT_FALSE(CompressImage(path.string()));
  EXPECT_EQ(Inode(path), first);
  EXPECT_EQ(ReadFile(path), once);
  EXPECT_TRUE(LogEntries().empty());
  ExpectNoLeftovers(1);
}

TEST_F(CompressTest, OnlyTheEncodersOwnOutputIsLeftAlone) {
  struct Case {
    const char* name;
    std::string jpeg;
    bool left;
  };
  const std::vector<Case> cases = {
      {"quality 75, 4:2:0", MakeJpeg(PhotoPixels(64, 48, 3), 64, 48, TJPF_RGB, TJSAMP_420, 75), true},
      {"quality 75, grey", MakeJpeg(PhotoPixels(64, 48, 1), 64, 48, TJPF_GRAY, TJSAMP_GRAY, 75), true},
      {"quality 76", MakeJpeg(PhotoPixels(64, 48, 3), 64, 48, TJPF_RGB, TJSAMP_420, 76), false},
      {"quality 75, 4:4:4", MakeJpeg(PhotoPixels(64, 48, 3), 64, 48, TJPF_RGB, TJSAMP_444, 75), false},
      // Not the encoder's output, but its baseline encoding would be larger.
      {"quality 75, progressive",
       MakeJpeg(PhotoPixels(64, 48, 3), 64, 48, TJPF_RGB, TJSAMP_420, 75, TJFLAG_PROGRESSIVE), true},
      // What a first compression of a camera photo leaves.
      {"quality 75, 4:2:0, with EXIF, XMP and ICC",
       test::WithJpegSegments(MakeJpeg(PhotoPixels(64, 48, 3), 64, 48, TJPF_RGB, TJSAMP_420, 75),
                              test::MakeExif({.orientation = 1, .thumbnail = false}), test::MakeXmp(true, 1),
                              test::MakeIccProfile(3000)),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = Put("case.jpg", c.jpeg);
    ino_t before = Inode(path);
    ASSERT_FALSE(CompressImage(path.string()));
    EXPECT_EQ(Inode(path) == before, c.left);
    EXPECT_EQ(ReadFile(path) == c.jpeg, c.left);
  }
}

TEST_F(CompressTest, ALeftoverOfAKilledRunIsRemovedWhenThePhotoIsCompressedAgain) {
  fs::path photo = Put("photo.jpg", MakePhotoJpeg(64, 64));
  fs::path other = Put("other.jpg", MakePhotoJpeg(64, 64));
  // What a run killed between creating and renaming its file leaves beside each photo.
  ASSERT_FALSE(CompressImage(photo.string()));
  ASSERT_FALSE(CompressImage(other.string()));
  const std::string photo_leftover = ".vexilo-compress-" + ReplacementHash("photo.jpg") + "-AbC123";
  const std::string other_leftover = ".vexilo-compress-" + ReplacementHash("other.jpg") + "-XyZ789";
  WriteFile(sandbox_ / photo_leftover, "");
  WriteFile(sandbox_ / other_leftover, "half");

  ASSERT_FALSE(CompressImage(photo.string()));
  EXPECT_FALSE(fs::exists(sandbox_ / photo_leftover));
  EXPECT_TRUE(fs::exists(sandbox_ / other_leftover)) << "another photo's file waits for that photo";
}

TEST_F(CompressTest, SpecialFilesUnderAnImageNameFailWithoutBlocking) {
  fs::path fifo = sandbox_ / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path zero = sandbox_ / "zero.jpg";
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& path : {fifo, zero}) {
    SCOPED_TRACE(path.string());
    fs::remove(sandbox_ / "error.log");
    Error error = CompressImage(path.string());
    ExpectLogged("图片打开失败:", path, error);
    EXPECT_NE(error.message().find("not a regular file"), std::string::npos) << error.message();
  }
}

TEST_F(CompressTest, AnImageOverTheDecodeBudgetIsADecodeFailure) {
  // 16-bit RGBA, 8192 x 8200: 537 MB decoded, in a file of a few kilobytes.
  const png_uint_32 width = 8192, height = 8200;
  std::string ihdr;
  for (png_uint_32 v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  ihdr += std::string("\x10\x06\x00\x00\x00", 5);
  fs::path png = Put("wide.png", kPngSignature + Chunk("IHDR", ihdr) +
                                     Chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                                     Chunk("IEND", ""));
  Error error = CompressImage(png.string());
  ExpectLogged("图片解码失败:", png, error);
  EXPECT_NE(error.message().find("too large"), std::string::npos) << error.message();
}

TEST_F(CompressTest, GreyscaleJpegStaysGreyscale) {
  fs::path path = Put("grey.jpg", MakeJpeg(PhotoPixels(96, 64, 1), 96, 64, TJPF_GRAY, TJSAMP_GRAY, 95));
  ASSERT_FALSE(CompressImage(path.string()));
  JpegInfo info = ReadJpeg(ReadFile(path));
  EXPECT_EQ(info.colorspace, TJCS_GRAY);
  EXPECT_EQ(info.subsampling, TJSAMP_GRAY);
}

TEST_F(CompressTest, CmykJpegBecomesRgb) {
  // Adobe's inverted convention: stored C, M, Y are the light left in R, G, B, and K
  // scales all three. The top half has K at 255, the bottom half at 128.
  const int width = 64, height = 64;
  std::vector<unsigned char> cmyk(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &cmyk[(std::size_t(y) * width + x) * 4];
      p[0] = 200, p[1] = 100, p[2] = 50, p[3] = y < height / 2 ? 255 : 128;
    }
  }
  // Its CMYK profile describes inks, not the RGB it becomes, so it goes; EXIF stays.
  fs::path path = Put("cmyk.jpg", test::WithJpegSegments(MakeJpeg(cmyk, width, height, TJPF_CMYK, TJSAMP_444, 95),
                                                         test::MakeExif({}), "", test::MakeIccProfile(2000)));
  ASSERT_EQ(ReadJpeg(ReadFile(path)).colorspace, TJCS_YCCK);

  ASSERT_FALSE(CompressImage(path.string()));
  JpegInfo info = ReadJpeg(ReadFile(path));
  EXPECT_EQ(info.colorspace, TJCS_YCbCr);
  EXPECT_EQ(test::JpegIccProfile(ReadFile(path)), "");
  EXPECT_EQ(test::JpegSegments(ReadFile(path), 0xE1, std::string("Exif\0\0", 6)).size(), 1u);
  auto pixel = [&](int x, int y) { return &info.rgb[(std::size_t(y) * width + x) * 3]; };
  const unsigned char* top = pixel(32, 8);
  const unsigned char* bottom = pixel(32, 56);
  EXPECT_NEAR(top[0], 200, 6);
  EXPECT_NEAR(top[1], 100, 6);
  EXPECT_NEAR(top[2], 50, 6);
  EXPECT_NEAR(bottom[0], 100, 6);
  EXPECT_NEAR(bottom[1], 50, 6);
  EXPECT_NEAR(bottom[2], 25, 6);
}

TEST_F(CompressTest, UprightJpegMatchesDjpegPipedIntoCjpeg) {
  if (std::system("command -v djpeg >/dev/null && command -v cjpeg >/dev/null") != 0) {
    GTEST_SKIP() << "djpeg/cjpeg (libjpeg-turbo-progs) not installed";
  }
  struct Case {
    const char* name;
    std::string jpeg;
  };
  // Sizes that are no multiple of the 16-row bands, and sources of other layouts.
  const Case cases[] = {
      {"colour.jpg", MakePhotoJpeg(333, 211)},
      {"grey.jpg", MakeJpeg(PhotoPixels(150, 99, 1), 150, 99, TJPF_GRAY, TJSAMP_GRAY, 90)},
      {"one-pixel.jpg", MakePhotoJpeg(1, 1)},
      {"422.jpg", MakeJpeg(PhotoPixels(17, 33, 3), 17, 33, TJPF_RGB, TJSAMP_422, 90)},
      {"progressive-420.jpg", MakeJpeg(PhotoPixels(97, 61, 3), 97, 61, TJPF_RGB, TJSAMP_420, 90, TJFLAG_PROGRESSIVE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = Put(c.name, c.jpeg);
    fs::path expected = sandbox_ / (std::string("expected-") + c.name);
    // Both paths are ours, inside the sandbox, so quoting is enough.
    std::string command = "djpeg '" + path.string() + "' | cjpeg -quality 75 > '" + expected.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_FALSE(CompressImage(path.string()));
    // Where quality 75 is no smaller (a single pixel is all headers), the photo stays.
    const std::string tools = ReadFile(expected);
    EXPECT_TRUE(ReadFile(path) == (tools.size() < c.jpeg.size() ? tools : c.jpeg));
  }
}

TEST_F(CompressTest, ExifOrientationIsAppliedToThePixelsAndTheTagsFollow) {
  REQUIRE_TESTDATA();
  // The shared photos are saved below quality 75, so they would stay as they are: their
  // stored pixels are saved again at quality 95 under EXIF and XMP of our own.
  JpegInfo reference;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    std::string name = "Landscape_" + std::to_string(orientation) + ".jpg";
    SCOPED_TRACE(name);
    JpegInfo stored = ReadJpeg(ReadFile(test::TestDataDir() / "exif-orientation" / name));
    test::ExifTags tags{.orientation = orientation, .pixel_width = stored.width, .pixel_height = stored.height};
    fs::path path = Put(name, test::WithJpegSegments(MakeJpeg(stored.rgb, stored.width, stored.height, TJPF_RGB,
                                                              TJSAMP_444, 95),
                                                     test::MakeExif(tags), test::MakeXmp(false, orientation), ""));
    ASSERT_FALSE(CompressImage(path.string()));
    std::string rewritten = ReadFile(path);
    ASSERT_EQ(FirstQuantiser(rewritten), 8);
    JpegInfo info = ReadJpeg(rewritten);

    std::vector<std::string> exif = test::JpegSegments(rewritten, 0xE1, std::string("Exif\0\0", 6));
    ASSERT_EQ(exif.size(), 1u);
    test::ExifRead read = test::ReadExif(exif[0]);
    ASSERT_TRUE(read.valid);
    EXPECT_EQ(read.orientation(), 1);
    EXPECT_EQ(read.text(0x010F), "TestCam");
    // The thumbnail was stored the old way round; only a turn makes it stale.
    EXPECT_EQ(read.ifd1.empty(), orientation != 1);
    ASSERT_TRUE(read.exif.count(0xA002));
    EXPECT_EQ(read.exif[0xA002], std::string({char(info.width & 0xFF), char(info.width >> 8), 0, 0}));
    std::vector<std::string> xmp = test::JpegSegments(rewritten, 0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29));
    ASSERT_EQ(xmp.size(), 1u);
    EXPECT_TRUE(xmp[0].find("Orientation=\"1\"") != std::string::npos ||
                xmp[0].find("<tiff:Orientation>1<") != std::string::npos)
        << xmp[0];

    if (orientation == 1) {
      reference = info;
      EXPECT_GT(info.width, info.height);
      continue;
    }
    ASSERT_EQ(info.width, reference.width);
    ASSERT_EQ(info.height, reference.height);
    double difference = 0;
    for (std::size_t i = 0; i < info.rgb.size(); ++i) difference += std::abs(info.rgb[i] - reference.rgb[i]);
    // The eight sources were encoded separately, so only encoding noise may differ; a
    // wrong turn or mirror differs by tens of levels.
    EXPECT_LT(difference / info.rgb.size(), 4.0);
  }
}

TEST_F(CompressTest, DamagedJpegIsReportedAndLeftAloneButStrayBytesPass) {
  std::string jpeg = MakePhotoJpeg(128, 128);
  fs::path cut = Put("cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  std::string before = ReadFile(cut);
  Error error = CompressImage(cut.string());
  ExpectLogged("图片解码失败:", cut, error);
  EXPECT_EQ(ReadFile(cut), before);

  // Damage found late, after much of the new encoding was written, fails the same way.
  std::string large = MakePhotoJpeg(640, 480);
  fs::path late = Put("late.jpg", large.substr(0, large.size() * 3 / 4));
  fs::remove(sandbox_ / "error.log");
  error = CompressImage(late.string());
  ExpectLogged("图片解码失败:", late, error);
  EXPECT_EQ(ReadFile(late), large.substr(0, large.size() * 3 / 4));

  // A damaged file that looks like the encoder's own output is still decoded in full, so its
  // damage is found and reported.
  std::string own = MakeJpeg(PhotoPixels(128, 128, 3), 128, 128, TJPF_RGB, TJSAMP_420, 75);
  fs::path own_cut = Put("own-cut.jpg", own.substr(0, own.size() / 2));
  fs::remove(sandbox_ / "error.log");
  error = CompressImage(own_cut.string());
  ExpectLogged("图片解码失败:", own_cut, error);
  EXPECT_EQ(ReadFile(own_cut), own.substr(0, own.size() / 2));

  // Junk between segments is common in camera files; libjpeg only warns and so do we.
  fs::path stray = Put("stray.jpg", jpeg.substr(0, jpeg.size() - 2) + std::string("\0\0\0\xFF\xD9", 5));
  EXPECT_FALSE(CompressImage(stray.string()));
  EXPECT_EQ(FirstQuantiser(ReadFile(stray)), 8);
  EXPECT_EQ(LogEntries().size(), 1u);
  ExpectNoLeftovers(4);
}

// ---- What the caller is shown ----------------------------------------------------------

// The caller learns the photo's bytes and its replacement's from the compressor's own read
// and write; a read check that says no leaves the photo alone, in place and for a copy.
TEST_F(CompressTest, HooksSeeTheBytesReadAndWrittenAndCanStopBeforeAnyWork) {
  const std::string original = MakeJpeg(PhotoPixels(320, 240, 3), 320, 240, TJPF_RGB, TJSAMP_444, 95);
  const fs::path photo = Put("photo.jpg", original);
  std::string seen, written;
  CompressHooks hooks;
  hooks.read = [&seen](std::span<const unsigned char> bytes) {
    seen.assign(bytes.begin(), bytes.end());
    return true;
  };
  hooks.before_replace = [&](const struct stat& replacement, std::span<const unsigned char> bytes) {
    written.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(replacement.st_size, static_cast<off_t>(bytes.size()));
    EXPECT_EQ(ReadFile(photo), original) << "told before the photo is replaced";
    return Error();
  };
  ASSERT_FALSE(CompressImage(photo.string(), hooks));
  EXPECT_EQ(seen, original);
  EXPECT_LT(written.size(), original.size());
  EXPECT_EQ(ReadFile(photo), written);

  const fs::path untouched = Put("untouched.jpg", original);
  int asked = 0;
  const ReadCheck no = [&asked](std::span<const unsigned char>) {
    ++asked;
    return false;
  };
  CompressHooks refusing;
  refusing.read = no;
  ASSERT_FALSE(CompressImage(untouched.string(), refusing));
  EXPECT_EQ(ReadFile(untouched), original);
  Result<std::string> copy = CompressImageCopy(untouched.string(), sandbox_.path().string(), false, no);
  EXPECT_FALSE(copy.error) << copy.error.message();
  EXPECT_EQ(copy.value, "");
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(LogEntries().empty());
  ExpectNoLeftovers(2);
}

// ---- Never larger, and the photo's own data kept ------------------------------------

TEST_F(CompressTest, APhotoTheRecompressionCannotShrinkStaysAsItIs) {
  // A PNG written by the recompression is its own best: a second run makes the same bytes.
  fs::path first = Put("first.png", EncodePixels(PhotoPixels(96, 64, 3), 96, 64, PNG_FORMAT_RGB));
  ASSERT_FALSE(CompressImage(first.string()));
  const std::string own_png = ReadFile(first);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"low.jpg", test::WithJpegSegments(MakeJpeg(PhotoPixels(320, 240, 3), 320, 240, TJPF_RGB, TJSAMP_420, 50),
                                         test::MakeExif({}), "", "")},
      {"own.png", own_png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = Put(c.name, c.bytes);
    ino_t before = Inode(path);
    ASSERT_FALSE(CompressImage(path.string()));
    EXPECT_EQ(Inode(path), before);
    EXPECT_TRUE(ReadFile(path) == c.bytes);
  }
  EXPECT_TRUE(LogEntries().empty());
  ExpectNoLeftovers(3);
}

TEST_F(CompressTest, ARewrittenPhotoKeepsItsMetadataTimeAndAttributes) {
  struct Case {
    const char* name;
    std::size_t icc_bytes;
    int icc_segments;
  };
  for (const Case& c : {Case{"one-segment.jpg", 60000, 1}, Case{"three-segments.jpg", 150000, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string icc = test::MakeIccProfile(c.icc_bytes);
    test::ExifTags tags{.orientation = 6, .pixel_width = 320, .pixel_height = 240};
    fs::path path = Put(c.name, WithSegmentsAfterSoi(test::WithJpegSegments(MakePhotoJpeg(320, 240),
                                                                            test::MakeExif(tags), test::MakeXmp(true, 6),
                                                                            icc, c.icc_segments),
                                                   kIptc + kComment + kMakerBlock));
    const bool attributes = ::setxattr(path.c_str(), "user.rating", "5", 1, 0) == 0;
    if (!attributes) std::cout << "no user attributes on this file system: they are not checked\n";
    const struct timespec times[2] = {{1500000000, 0}, {1600000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ::chmod(path.c_str(), 0640);

    ASSERT_FALSE(CompressImage(path.string()));
    const std::string after = ReadFile(path);
    ASSERT_EQ(FirstQuantiser(after), 8) << "rewritten";
    EXPECT_EQ(ReadJpeg(after).width, 240) << "turned upright";
    EXPECT_TRUE(test::JpegIccProfile(after) == icc);

    std::vector<std::string> exif = test::JpegSegments(after, 0xE1, std::string("Exif\0\0", 6));
    ASSERT_EQ(exif.size(), 1u);
    test::ExifRead read = test::ReadExif(exif[0]);
    ASSERT_TRUE(read.valid);
    EXPECT_EQ(read.text(0x010F), "TestCam");
    EXPECT_EQ(read.text(0x9003), "2023:05:01 12:34:56");
    EXPECT_EQ(read.gps.count(0x0002), 1u) << "the user's own file keeps its position";
    EXPECT_EQ(read.orientation(), 1);
    EXPECT_TRUE(read.ifd1.empty()) << "the thumbnail was the old way round";
    std::vector<std::string> xmp = test::JpegSegments(after, 0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29));
    ASSERT_EQ(xmp.size(), 1u);
    EXPECT_NE(xmp[0].find("GPSLatitude"), std::string::npos);
    EXPECT_NE(xmp[0].find("TestCam Firmware"), std::string::npos);
    // Caption, keywords and copyright, the comment and the maker's block, as they were.
    for (const std::string& segment : {kIptc, kComment, kMakerBlock}) {
      EXPECT_NE(after.find(segment), std::string::npos) << segment.substr(4, 12);
    }

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (attributes) {
      char value[8] = {};
      EXPECT_EQ(::getxattr(path.c_str(), "user.rating", value, sizeof value), 1);
      EXPECT_EQ(value[0], '5');
    }

    // Our own output, metadata and all, is not degraded by a second run.
    ino_t inode = Inode(path);
    ASSERT_FALSE(CompressImage(path.string()));
    EXPECT_EQ(Inode(path), inode);
    EXPECT_TRUE(ReadFile(path) == after);
  }
  EXPECT_TRUE(LogEntries().empty());
}

TEST_F(CompressTest, PngKeepsItsColourChunksExifAndXmp) {
  // Stored without compression, so the recompression shrinks it.
  std::vector<unsigned char> pixels = PhotoPixels(64, 48, 3);
  std::string plain = EncodePixels(pixels, 64, 48, PNG_FORMAT_RGB);
  std::string idat;
  {
    std::string raw;
    for (int y = 0; y < 48; ++y) raw += '\0' + std::string(reinterpret_cast<char*>(&pixels[y * 64 * 3]), 64 * 3);
    uLongf size = compressBound(raw.size());
    idat.resize(size);
    compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0);
    idat.resize(size);
  }
  const std::string icc = test::MakeIccProfile(4000);
  std::string iccp_data;
  {
    uLongf size = compressBound(icc.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(icc.data()), icc.size(), 9);
    iccp_data = std::string("Display\0\0", 9) + z.substr(0, size);
  }
  const std::string gama(std::string("\x00\x00\xB1\x8F", 4));
  const std::string chrm(32, '\x01');
  const std::string exif = test::MakeExif({.gps = true, .thumbnail = false});
  const std::string xmp = test::MakeXmp(true, 1);
  // What an image generator and an editor leave: the prompt, a compressed comment, a
  // translated title, the time of the last change, the density, and a chunk of the editor's
  // own that is marked safe to copy.
  const std::map<std::string, std::string> carried = {
      {"tEXt", std::string("parameters\0a lighthouse at dawn, Steps: 30", 42)},
      {"zTXt", std::string("Comment\0\0x\x9c\xcbH\xcd\xc9\xc9\x07\x00\x06,\x02\x15", 22)},
      {"iTXt", std::string("Title\0\0\0de\0Titel\0Leuchtturm", 27)},
      {"tIME", std::string("\x07\xe7\x05\x01\x0c\x22\x38", 7)},
      {"pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)},
      {"prVt", "editor's layers"},
  };
  // Written after the image data, where editors often put them.
  std::string carried_after_idat;
  for (const auto& [type, data] : carried) carried_after_idat += test::PngChunk(type, data);
  const std::string png = kPngSignature + test::PngChunk("IHDR", test::PngChunks(plain)[0].data) +
                          test::PngChunk("iCCP", iccp_data) +
                          test::PngChunk("gAMA", gama) + test::PngChunk("cHRM", chrm) +
                          test::PngChunk("eXIf", exif) +
                          test::PngChunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp) +
                          test::PngChunk("tEXt", std::string("Comment\0hello", 13)) + test::PngChunk("IDAT", idat) +
                          carried_after_idat + test::PngChunk("IEND", "");
  fs::path path = Put("meta.png", png);
  ASSERT_FALSE(CompressImage(path.string()));
  const std::string after = ReadFile(path);
  ASSERT_LT(after.size(), png.size());
  EXPECT_TRUE(ReadPng(after).rgba == ReadPng(png).rgba);
  std::map<std::string, std::string> chunks;
  for (const test::PngChunkData& c : test::PngChunks(after)) chunks.emplace(c.type, c.data);
  EXPECT_TRUE(chunks["iCCP"] == iccp_data);
  EXPECT_EQ(chunks["gAMA"], gama);
  EXPECT_EQ(chunks["cHRM"], chrm);
  EXPECT_TRUE(chunks["eXIf"] == exif);
  std::vector<std::string> xmp_chunks, text_chunks;
  for (const test::PngChunkData& c : test::PngChunks(after)) {
    if (c.type == "iTXt" && c.data.rfind("XML:com.adobe.xmp", 0) == 0) xmp_chunks.push_back(c.data);
    if (c.type == "tEXt") text_chunks.push_back(c.data);
  }
  ASSERT_EQ(xmp_chunks.size(), 1u);
  EXPECT_NE(xmp_chunks[0].find("GPSLatitude"), std::string::npos) << "the user's own file keeps its position";
  EXPECT_EQ(text_chunks, (std::vector<std::string>{std::string("Comment\0hello", 13), carried.at("tEXt")}));
  std::multimap<std::string, std::string> all;
  for (const test::PngChunkData& c : test::PngChunks(after)) all.emplace(c.type, c.data);
  for (const auto& [type, data] : carried) {
    if (type == "tEXt") continue;
    bool found = false;
    for (auto [it, end] = all.equal_range(type); it != end; ++it) found = found || it->second == data;
    EXPECT_TRUE(found) << type;
  }
}

// A motion photo's video follows the JPEG's end, found by its XMP through the offset from the
// end; an animated PNG's frames follow in fdAT chunks. Neither can be re-encoded whole.
TEST_F(CompressTest, AFileTheEncoderCannotCarryOverWholeIsLeftAsItIs) {
  std::string video(6000, '\0');
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7 % 251);
  video.replace(4, 8, "ftypmp42");
  const std::string motion = test::WithJpegSegments(MakePhotoJpeg(320, 240), test::MakeExif({}),
                                                    "<x:xmpmeta>MotionPhoto Item:Length=\"6000\"</x:xmpmeta>", "") +
                             video;
  std::vector<unsigned char> pixels = PhotoPixels(48, 32, 3);
  std::string raw;
  for (int y = 0; y < 32; ++y) raw += '\0' + std::string(reinterpret_cast<char*>(&pixels[y * 48 * 3]), 48 * 3);
  uLongf size = compressBound(raw.size());
  std::string idat(size, '\0');
  compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0);
  idat.resize(size);
  const std::string ihdr = test::PngChunks(EncodePixels(pixels, 48, 32, PNG_FORMAT_RGB))[0].data;
  // Two frames: the default image, then the same pixels again in fdAT.
  const std::string fctl0 = std::string("\0\0\0\0\0\0\0\x30\0\0\0\x20\0\0\0\0\0\0\0\0\0\x01\0\x0a\0\0", 26);
  std::string fctl1 = fctl0;
  fctl1[3] = 1;
  const std::string animated = kPngSignature + test::PngChunk("IHDR", ihdr) +
                               test::PngChunk("acTL", std::string("\0\0\0\x02\0\0\0\0", 8)) +
                               test::PngChunk("fcTL", fctl0) + test::PngChunk("IDAT", idat) +
                               test::PngChunk("fcTL", fctl1) + test::PngChunk("fdAT", std::string("\0\0\0\x02", 4) + idat) +
                               test::PngChunk("IEND", "");
  // Text after the end, where a reader that walks on past IEND finds it.
  const std::string text_after_end = kPngSignature + test::PngChunk("IHDR", ihdr) + test::PngChunk("IDAT", idat) +
                                     test::PngChunk("IEND", "") + test::PngChunk("tEXt", std::string("GPS\0" "48N", 7));
  // A comment after the scan too short to hold its own length, then an end, then a whole
  // picture with its position: no walk gets past the comment to see what follows.
  const std::string photo = MakePhotoJpeg(320, 240);
  const std::string bad_comment = photo.substr(0, photo.size() - 2) + std::string("\xFF\xFE\x00\x01\xFF\xD9", 6) +
                                  test::WithJpegSegments(MakePhotoJpeg(16, 16), test::MakeExif({}), "", "");
  struct Case {
    const char* name;
    std::string bytes;
    std::string trailer;  // never in the copy that is sent
    bool copy_refused;
  };
  const Case cases[] = {
      {"motion.jpg", motion, "ftypmp42", false},
      {"animated.png", animated, "", false},
      {"text-after-end.png", text_after_end, "48N", false},
      {"bad-comment.jpg", bad_comment, "", true},
  };
  fs::create_directories(sandbox_ / "out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = Put(c.name, c.bytes);
    const ino_t inode = Inode(path);
    ASSERT_FALSE(CompressImage(path.string()));
    EXPECT_EQ(Inode(path), inode);
    EXPECT_TRUE(ReadFile(path) == c.bytes);
    // A copy is never made of it either: the photo goes as it is, without its metadata, or
    // not at all.
    Result<std::string> copy = CompressImageCopy(path.string(), (sandbox_ / "out").string());
    EXPECT_EQ(static_cast<bool>(copy.error), c.copy_refused) << copy.error.message();
    if (copy.value.empty()) continue;
    const std::string sent = ReadFile(copy.value);
    if (c.bytes == motion) {
      EXPECT_TRUE(test::JpegScanData(sent) == test::JpegScanData(motion));
    }
    if (!c.trailer.empty()) {
      EXPECT_EQ(sent.find(c.trailer), std::string::npos);
    }
    fs::remove(copy.value);
  }
  // Only the refusal is logged.
  ASSERT_EQ(LogEntries().size(), 1u);
  EXPECT_NE(LogEntries()[0].find("bad-comment.jpg"), std::string::npos) << LogEntries()[0];
}

// The user saves the photo again (same file, new picture) after the compressor read it: the
// old picture, recompressed, must not take the place of the new one.
TEST_F(CompressTest, APhotoTheUserRewritesBeforeTheRenameKeepsTheUsersEdit) {
  fs::path path = Put("edited.jpg", MakePhotoJpeg(320, 240));
  const ino_t inode = Inode(path);
  const std::string edit = MakePhotoJpeg(200, 100, 90);
  struct stat seen {};
  bool told = false;
  CompressHooks hooks;
  hooks.before_replace = [&](const struct stat&, std::span<const unsigned char>) {
    test::WriteFile(path, edit);  // truncates and writes the same inode
    return Error();
  };
  hooks.changed = [&](const struct stat& now) {
    told = true;
    seen = now;
  };
  Error error = CompressImage(path.string(), hooks);
  ExpectLogged("图片打开失败:", path, error);
  EXPECT_TRUE(told);
  EXPECT_EQ(static_cast<std::size_t>(seen.st_size), edit.size());
  EXPECT_EQ(Inode(path), inode);
  EXPECT_TRUE(ReadFile(path) == edit);
  ExpectNoLeftovers(1);

  // Left alone, the edit is compressed at the next attempt.
  ASSERT_FALSE(CompressImage(path.string()));
  EXPECT_EQ(FirstQuantiser(ReadFile(path)), 8);
  EXPECT_EQ(ReadJpeg(ReadFile(path)).width, 200);
}

// A photo shared with one other account through an ACL stays shared with that account only.
TEST_F(CompressTest, ARewrittenPhotoKeepsItsOwnerGroupModeAndAcl) {
  if (std::system("command -v setfacl >/dev/null && command -v getfacl >/dev/null") != 0) {
    GTEST_SKIP() << "setfacl and getfacl (acl) not installed";
  }
  auto facl = [](const fs::path& path) {
    std::string out;
    std::unique_ptr<FILE, decltype(&pclose)> pipe(::popen(("getfacl -cp '" + path.string() + "' 2>&1").c_str(), "r"),
                                                  &pclose);
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    return out;
  };
  fs::path shared = Put("shared.jpg", MakePhotoJpeg(320, 240));
  ::chmod(shared.c_str(), 0600);
  if (std::system(("setfacl -m u:12345:r '" + shared.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no POSIX ACLs on this file system";
  }
  // A photo without an ACL in a folder whose default ACL would give it one.
  fs::create_directories(sandbox_ / "inherits");
  fs::path plain = Put("inherits/plain.jpg", MakePhotoJpeg(320, 240));
  ::chmod(plain.c_str(), 0640);
  ASSERT_EQ(std::system(("setfacl -d -m u:12345:rw '" + (sandbox_ / "inherits").string() + "'").c_str()), 0);

  for (const fs::path& path : {shared, plain}) {
    SCOPED_TRACE(path.filename().string());
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string acl = facl(path);
    ASSERT_FALSE(CompressImage(path.string()));
    ASSERT_EQ(FirstQuantiser(ReadFile(path)), 8) << "rewritten";
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(facl(path), acl);
  }
  EXPECT_NE(facl(shared).find("user:12345:r--"), std::string::npos);
  EXPECT_EQ(facl(plain).find("12345"), std::string::npos);
  EXPECT_TRUE(LogEntries().empty());
}

// ---- Kind detection and file handling ------------------------------------------------

TEST_F(CompressTest, KindComesFromContentNotExtension) {
  REQUIRE_TESTDATA();
  fs::path png = CopyTestImage("pngsuite/z00n2c08.png", "photo.jpg");
  fs::path jpg = Put("image.png", MakePhotoJpeg(64, 64));
  std::string png_before = ReadFile(png);
  std::string jpg_before = ReadFile(jpg);
  ASSERT_FALSE(CompressImage(png.string()));
  ASSERT_FALSE(CompressImage(jpg.string()));

  std::string png_after = ReadFile(png);
  EXPECT_EQ(png_after.rfind(kPngSignature, 0), 0u);
  EXPECT_NE(png_after, png_before);
  EXPECT_TRUE(ReadPng(png_after).rgba == ReadPng(png_before).rgba);
  EXPECT_EQ(FirstQuantiser(ReadFile(jpg)), 8);
  EXPECT_NE(ReadFile(jpg), jpg_before);
}

TEST_F(CompressTest, OtherFilesAreLeftAloneWithoutError) {
  const std::pair<const char*, std::string> files[] = {
      {"anim.png", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)},
      {"bitmap.jpg", std::string("BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14)},
      {"picture.webp", std::string("RIFF\x1a\x00\x00\x00WEBPVP8 ", 16)},
      {"notes.png", "just some text\n"},
      {"short.png", "\x89PNG"},  // a signature cut short is no PNG
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    fs::path path = Put(name, bytes);
    EXPECT_FALSE(CompressImage(path.string()));
    EXPECT_EQ(ReadFile(path), bytes);
  }
  EXPECT_TRUE(LogEntries().empty());
}

TEST_F(CompressTest, EmptyFileFailsReadingTheKind) {
  fs::path path = Put("empty.jpg", "");
  Error error = CompressImage(path.string());
  ExpectLogged("读取MIME失败:", path, error);
  EXPECT_EQ(error.message(), "EOF");
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(CompressTest, MissingFileFailsOpening) {
  fs::path path = sandbox_ / "gone.jpg";
  Error error = CompressImage(path.string());
  ExpectLogged("图片打开失败:", path, error);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CompressTest, PermissionsAreKept) {
  fs::path path = Put("private.jpg", MakePhotoJpeg(64, 64));
  ::chmod(path.c_str(), 0604);
  std::string before = ReadFile(path);
  ASSERT_FALSE(CompressImage(path.string()));
  EXPECT_NE(ReadFile(path), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(CompressTest, SymlinkedFileIsReplacedThroughTheLink) {
  fs::path target = Put("target.jpg", MakePhotoJpeg(64, 64));
  fs::path link = sandbox_ / "link.jpg";
  fs::create_symlink(target, link);
  std::string before = ReadFile(target);
  ASSERT_FALSE(CompressImage(link.string()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(ReadFile(target), before);
  EXPECT_EQ(FirstQuantiser(ReadFile(target)), 8);
}

TEST_F(CompressTest, FailedWriteLeavesTheOriginal) {
  // A file size limit makes writing the new encoding fail even for root.
  fs::path path = Put("big.jpg", MakePhotoJpeg(512, 512));
  std::string before = ReadFile(path);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error error = CompressImage(path.string());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(error) << "encoder failures are reported as success";
  EXPECT_EQ(ReadFile(path), before);
  std::vector<std::string> entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("压缩JPEG图片失败:" + path.string() + "失败原因:", 0), 0u) << entries[0];
  ExpectNoLeftovers(1);
}

TEST_F(CompressTest, UnwritableFileFailsOpeningAndLeavesTheOriginal) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through any permission bits";
  fs::path read_only = Put("read-only.jpg", MakePhotoJpeg(64, 64));
  ::chmod(read_only.c_str(), 0444);
  std::string before = ReadFile(read_only);
  Error error = CompressImage(read_only.string());
  ExpectLogged("图片打开失败:", read_only, error);
  EXPECT_EQ(ReadFile(read_only), before);
}

TEST_F(CompressTest, AWritablePhotoInAFolderThatRefusesNewFilesIsSentUnchanged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through any permission bits";
  fs::create_directory(sandbox_ / "locked");
  fs::path locked = sandbox_ / "locked" / "photo.jpg";
  WriteFile(locked, MakePhotoJpeg(64, 64));
  ::chmod((sandbox_ / "locked").c_str(), 0555);
  std::string before = ReadFile(locked);
  Error error = CompressImage(locked.string());
  ::chmod((sandbox_ / "locked").c_str(), 0755);
  EXPECT_FALSE(error) << "the photo is uploaded as it is, as after a failed encode";
  EXPECT_EQ(ReadFile(locked), before);
  std::vector<std::string> entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("压缩JPEG图片失败:" + locked.string() + "失败原因:", 0), 0u) << entries[0];
}

}  // namespace
}  // namespace vexilo
