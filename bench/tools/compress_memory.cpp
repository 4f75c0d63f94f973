// Peak resident memory of image compression, for scripts/bench-compress-memory.sh.
//
//   compress_memory generate DIR
//     Writes the sample images into DIR: 20 camera-size JPEGs (24 to 45 megapixels, quality
//     88, 4:2:0) and 8 16-bit RGBA PNGs of 16 megapixels, each under the folder job's 15 MiB
//     file cap. The content is made to compress like a photo: smooth light, shapes with hard
//     edges, fine grain; the PNGs are smooth gradients with an alpha channel that is not
//     opaque everywhere, so that both keep their 16-bit RGBA form through the compressor.
//     Prints one line per image: name, pixels, bytes.
//
//   compress_memory measure [--threads N] [--pace-ms MS] FILE...
//     Forks a child that recompresses the FILEs in place with vexilo::CompressImage from N
//     threads (default 20), started MS milliseconds apart (default 1000, the folder job's
//     pace), each taking the next FILE until none is left. The folder job runs a thread per
//     image, 20 at most per run; here 20 threads stay busy until all FILEs are done, which
//     keeps at least as many compressions waiting for a decode slot. The parent prints
//       peak_kib=<child's ru_maxrss> seconds=<wall time> failed=<count> slots=<decode slots>
//       peak_slots=<most slots held at once>
//     and fails when a compression failed or left its file as it was.
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "image/compress.h"
#include "image/decode_slots.h"

namespace {

constexpr int kJpegs = 20;
constexpr int kPngs = 8;
constexpr int kJpegQuality = 88;

// A cheap, fixed pseudo-random sequence (xorshift): the same images on every machine.
struct Grain {
  std::uint32_t state;
  int Next(int amplitude) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude;
  }
};

std::uint8_t Clamp8(double value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)); }

// Light that changes slowly over the frame (sky to ground, a horizon of hills), shapes with
// hard edges (discs and bars of their own colour), texture of middle frequency and grain.
// Each term is a table per row or column, so a 45 MP frame takes well under a second.
std::vector<std::uint8_t> PhotoPixels(int width, int height, int seed, int grain_amplitude) {
  std::vector<std::uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  std::vector<double> column_wave(width), row_wave(height), horizon(width);
  for (int x = 0; x < width; ++x) {
    column_wave[x] = std::sin(x * (0.011 + seed * 0.0007)) * std::sin(x * 0.0023 + seed);
    horizon[x] = height * (0.55 + 0.08 * std::sin(x * 0.0009 + seed) + 0.03 * std::sin(x * 0.0047));
  }
  for (int y = 0; y < height; ++y) row_wave[y] = std::sin(y * (0.013 + seed * 0.0005) + seed * 0.7);

  struct Disc {
    double cx, cy, r;
    double colour[3];
  };
  std::vector<Disc> discs;
  Grain place{static_cast<std::uint32_t>(2654435761u * (seed + 1))};
  for (int i = 0; i < 12; ++i) {
    double r = height * (0.03 + (place.Next(1000) + 1000) / 2000.0 * 0.12);
    discs.push_back({width * (place.Next(1000) + 1000) / 2000.0, height * (place.Next(1000) + 1000) / 2000.0, r,
                     {128.0 + place.Next(100), 128.0 + place.Next(100), 128.0 + place.Next(100)}});
  }

  Grain grain{static_cast<std::uint32_t>(seed * 7919 + 17)};
  std::vector<double> line(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    double sky = static_cast<double>(y) / height;
    for (int x = 0; x < width; ++x) {
      double* px = &line[3 * static_cast<size_t>(x)];
      double texture = 14 * column_wave[x] * row_wave[y];
      if (y < horizon[x]) {
        px[0] = 90 + 80 * sky + texture;
        px[1] = 140 + 60 * sky + texture;
        px[2] = 230 - 40 * sky + texture;
      } else {
        double ground = (y - horizon[x]) / height;
        px[0] = 110 - 60 * ground + texture;
        px[1] = 120 - 30 * ground + texture;
        px[2] = 60 - 20 * ground + texture;
      }
    }
    // Each disc covers one span of the row, shaded from its top to its bottom.
    for (const Disc& d : discs) {
      double dy = y - d.cy;
      if (std::abs(dy) >= d.r) continue;
      double half = std::sqrt(d.r * d.r - dy * dy);
      int from = std::max(0, static_cast<int>(d.cx - half));
      int to = std::min(width, static_cast<int>(d.cx + half));
      double shade = 1.0 - 0.35 * (dy / d.r);
      for (int x = from; x < to; ++x) {
        for (int c = 0; c < 3; ++c) line[3 * static_cast<size_t>(x) + c] = d.colour[c] * shade;
      }
    }
    std::uint8_t* row = rgb.data() + static_cast<size_t>(y) * width * 3;
    for (size_t i = 0; i < line.size(); i += 3) {
      int n = grain.Next(grain_amplitude);
      row[i] = Clamp8(line[i] + n);
      row[i + 1] = Clamp8(line[i + 1] + n);
      row[i + 2] = Clamp8(line[i + 2] + n);
    }
  }
  return rgb;
}

bool WriteFile(const std::string& path, const unsigned char* data, size_t size) {
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
  return out && std::fwrite(data, 1, size, out.get()) == size;
}

// Quality 88 with 4:2:0, as a camera writes; coarser grain when the file would pass the cap.
bool MakeJpeg(const std::string& path, int width, int height, int seed) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), &tjDestroy);
  if (!handle) return false;
  for (int grain = 12; grain >= 0; grain -= 2) {
    std::vector<std::uint8_t> rgb = PhotoPixels(width, height, seed, grain);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(handle.get(), rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, kJpegQuality,
                    TJFLAG_ACCURATEDCT) != 0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), tjGetErrorStr2(handle.get()));
      return false;
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, &tjFree);
    if (size < static_cast<unsigned long>(vexilo::kMaxImageFileBytes) - (1u << 20)) {
      if (!WriteFile(path, jpeg, size)) return false;
      std::printf("%s %dx%d %.1f MP %lu bytes\n", path.c_str(), width, height, width * 1e-6 * height, size);
      return true;
    }
  }
  std::fprintf(stderr, "%s: over the file cap even without grain\n", path.c_str());
  return false;
}

// 16-bit RGBA: colour ramps across the frame, bands whose slope changes from band to band,
// sensor-like noise in the lowest bits of green, and alpha that fades near the edges (so it
// is kept). The gradients keep the file small.
bool MakePng(const std::string& path, int width, int height, int seed) {
  std::vector<std::uint16_t> pixels(static_cast<size_t>(width) * height * 4);
  Grain grain{static_cast<std::uint32_t>(seed * 104729 + 3)};
  for (int y = 0; y < height; ++y) {
    std::uint16_t* row = pixels.data() + static_cast<size_t>(y) * width * 4;
    int band = (y * 12) / height;
    for (int x = 0; x < width; ++x) {
      std::uint32_t red = static_cast<std::uint32_t>(x) * 65535u / width;
      std::uint32_t green = static_cast<std::uint32_t>(y) * 65532u / height + 2 + grain.Next(2);
      std::uint32_t blue = (static_cast<std::uint32_t>(x) * (band + 3 + seed) + y * 7u) & 0xFFFFu;
      std::uint32_t edge = std::min({x, y, width - 1 - x, height - 1 - y});
      std::uint32_t alpha = edge >= 1024 ? 65535u : 32768u + edge * 32u;
      std::uint16_t values[4] = {static_cast<std::uint16_t>(red), static_cast<std::uint16_t>(green),
                                 static_cast<std::uint16_t>(blue), static_cast<std::uint16_t>(alpha)};
      for (int c = 0; c < 4; ++c) {
        // PNG stores samples big-endian.
        auto* bytes = reinterpret_cast<std::uint8_t*>(&row[4 * x + c]);
        bytes[0] = static_cast<std::uint8_t>(values[c] >> 8);
        bytes[1] = static_cast<std::uint8_t>(values[c] & 0xFF);
      }
    }
  }

  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, out.get());
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, reinterpret_cast<png_bytep>(pixels.data() + static_cast<size_t>(y) * width * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  out.reset();

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size >= vexilo::kMaxImageFileBytes) {
    std::fprintf(stderr, "%s: %lld bytes, over the file cap\n", path.c_str(), static_cast<long long>(st.st_size));
    return false;
  }
  std::printf("%s %dx%d %.1f MP %lld bytes\n", path.c_str(), width, height, width * 1e-6 * height,
              static_cast<long long>(st.st_size));
  return true;
}

int Generate(const std::string& dir) {
  for (int i = 0; i < kJpegs; ++i) {
    // 24 to 45 megapixels at 3:2, in steps of about 1.1 MP, sides multiples of 16.
    double megapixels = 24.0 + 21.0 * i / (kJpegs - 1);
    int width = static_cast<int>(std::lround(std::sqrt(megapixels * 1e6 * 1.5) / 16) * 16);
    int height = static_cast<int>(std::lround(width / 1.5 / 16) * 16);
    char name[32];
    std::snprintf(name, sizeof name, "/photo-%02d.jpg", i + 1);
    if (!MakeJpeg(dir + name, width, height, i + 1)) return 1;
  }
  for (int i = 0; i < kPngs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/render-%d.png", i + 1);
    if (!MakePng(dir + name, 4896, 3264, i + 1)) return 1;
  }
  return 0;
}

struct ChildReport {
  int failed;
  int peak_slots;
};

// Runs in the child: the compressions, then the failures and the busiest moment of the slots.
ChildReport CompressAll(const std::vector<std::string>& files, int threads, int pace_ms) {
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    if (t > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
    workers.emplace_back([&] {
      for (size_t i = next++; i < files.size(); i = next++) {
        struct stat before {};
        ::stat(files[i].c_str(), &before);
        vexilo::Error error = vexilo::CompressImage(files[i]);
        struct stat after {};
        ::stat(files[i].c_str(), &after);
        // A file left as it was (skipped as the compressor's own output, or an encode failure
        // the compressor logs and forgives) would make the figures look cheaper than they are.
        if (error || after.st_ino == before.st_ino) {
          std::fprintf(stderr, "%s: %s\n", files[i].c_str(), error ? error.message().c_str() : "left as it was");
          failed++;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return {failed.load(), vexilo::image::DecodeSlotsPeak()};
}

int Measure(const std::vector<std::string>& files, int threads, int pace_ms) {
  int report[2];
  if (::pipe(report) != 0) return 1;
  auto started = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(report[0]);
    ChildReport result = CompressAll(files, threads, pace_ms);
    ssize_t written = ::write(report[1], &result, sizeof result);
    ::_exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
  }
  ::close(report[1]);
  ChildReport result{};
  ssize_t got = ::read(report[0], &result, sizeof result);
  ::close(report[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return 1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (got != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "compressing child failed\n");
    return 1;
  }
  std::printf("peak_kib=%ld seconds=%.2f failed=%d slots=%d peak_slots=%d\n", usage.ru_maxrss, seconds,
              result.failed, vexilo::image::DecodeSlotCount(), result.peak_slots);
  return result.failed == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: compress_memory generate DIR\n"
               "       compress_memory measure [--threads N] [--pace-ms MS] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "generate") == 0) return Generate(argv[2]);
  if (argc < 3 || std::strcmp(argv[1], "measure") != 0) return Usage();
  int threads = 20, pace_ms = 1000;
  int at = 2;
  for (; at + 1 < argc; at += 2) {
    if (std::strcmp(argv[at], "--threads") == 0) {
      threads = std::atoi(argv[at + 1]);
    } else if (std::strcmp(argv[at], "--pace-ms") == 0) {
      pace_ms = std::atoi(argv[at + 1]);
    } else {
      break;
    }
  }
  if (threads < 1 || pace_ms < 0 || at >= argc) return Usage();
  return Measure(std::vector<std::string>(argv + at, argv + argc), threads, pace_ms);
}
