// CompressImage on the sizes uploads meet: a 12-megapixel camera JPEG and a 4-megapixel
// PNG screenshot-sized image. Set VEXILO_COMPRESS_SAMPLES to a folder to keep the inputs and
// their compressed forms there, and to take the inputs found there on later runs
// (scripts/bench-compress.sh runs the reference tools on the same files, in turns with this
// program, and compares the bytes).
#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/compress.h"
#include "base/error_log.h"

namespace {

namespace fs = std::filesystem;

// Smooth shapes of several sizes plus sensor-like noise, so both encoders work as hard as
// on a photo; flat or random data would flatter or punish them.
std::vector<unsigned char> PhotoPixels(int width, int height) {
  std::vector<unsigned char> pixels(std::size_t(width) * height * 3);
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        double value = 128 + 60 * std::sin(x / 97.0 + c) * std::cos(y / 53.0) + 40 * std::sin((x + y) / 211.0 - c) +
                       20 * std::sin(x / 7.0) * std::sin(y / 11.0) + int(seed >> 29) - 4;
        pixels[(std::size_t(y) * width + x) * 3 + c] = static_cast<unsigned char>(std::lround(std::fmin(255, std::fmax(0, value))));
      }
    }
  }
  return pixels;
}

std::string CameraJpeg(int width, int height) {
  std::vector<unsigned char> pixels = PhotoPixels(width, height);
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 92,
                  TJFLAG_ACCURATEDCT) != 0) {
    throw std::runtime_error(tjGetErrorStr2(tj.get()));
  }
  std::string bytes(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  return bytes;
}

std::string DefaultPng(int width, int height) {
  std::vector<unsigned char> pixels = PhotoPixels(width, height);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  bytes.resize(size);
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uintmax_t Size(const fs::path& path) { return fs::file_size(path); }

bool KeepSamples() {
  const char* kept = std::getenv("VEXILO_COMPRESS_SAMPLES");
  return kept != nullptr && *kept != '\0';
}

fs::path SampleFolder() {
  static const fs::path folder = [] {
    fs::path dir = KeepSamples() ? fs::path(std::getenv("VEXILO_COMPRESS_SAMPLES"))
                                 : fs::temp_directory_path() / ("vexilo-compress-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    vexilo::SetLogPath((dir / "error.log").string());
    return dir;
  }();
  return folder;
}

const fs::path& Sample(const std::string& name) {
  static const fs::path jpeg = [] {
    fs::path path = SampleFolder() / "photo.jpg";
    if (!KeepSamples() || !fs::exists(path)) WriteFile(path, CameraJpeg(4000, 3000));
    return path;
  }();
  static const fs::path png = [] {
    fs::path path = SampleFolder() / "photo.png";
    if (!KeepSamples() || !fs::exists(path)) WriteFile(path, DefaultPng(2000, 2000));
    return path;
  }();
  return name == "jpeg" ? jpeg : png;
}

void CompressFreshCopy(benchmark::State& state, const std::string& kind) {
  const fs::path& sample = Sample(kind);
  fs::path work = SampleFolder() / ("work-" + sample.filename().string());
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(sample, work, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    vexilo::Error error = vexilo::CompressImage(work.string());
    if (error) state.SkipWithError(error.message().c_str());
  }
  state.counters["input_bytes"] = static_cast<double>(Size(sample));
  state.counters["output_bytes"] = static_cast<double>(Size(work));
  // A kept sample keeps its compressed form too, to be compared with the tools' output.
  if (KeepSamples()) {
    fs::rename(work, SampleFolder() / ("compressed-" + sample.filename().string()));
  } else {
    fs::remove(work);
  }
}

void BM_CompressJpeg12Mp(benchmark::State& state) { CompressFreshCopy(state, "jpeg"); }
void BM_CompressPng4Mp(benchmark::State& state) { CompressFreshCopy(state, "png"); }

BENCHMARK(BM_CompressJpeg12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressPng4Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!KeepSamples()) {
    std::error_code ignored;
    fs::remove_all(SampleFolder(), ignored);
  }
  return 0;
}
