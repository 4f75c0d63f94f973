// CompressImage on the sizes uploads meet: a 12-megapixel camera JPEG, the same with a phone's
// metadata (EXIF with a position, XMP, an ICC profile) and a 4-megapixel PNG
// screenshot-sized image. Set VEXILO_COMPRESS_SAMPLES to a folder to keep the inputs and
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

// A phone's metadata in front of the camera JPEG: EXIF (camera, orientation 1, a GPS IFD), an
// XMP packet and a 3 KB ICC profile, the size of sRGB's.
std::string WithPhoneMetadata(const std::string& jpeg) {
  auto segment = [](char marker, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    return std::string{'\xFF', marker, static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} + payload;
  };
  // Little-endian TIFF: IFD0 at 8 with Make, Orientation and the GPS pointer; the GPS IFD
  // with the latitude reference after it; then the Make text.
  std::string tiff("II*\0\x08\0\0\0", 8);
  auto put16 = [&](unsigned v) { tiff += static_cast<char>(v & 0xFF), tiff += static_cast<char>(v >> 8); };
  auto put32 = [&](unsigned v) { put16(v & 0xFFFF), put16(v >> 16); };
  const unsigned gps_at = 8 + 2 + 3 * 12 + 4, make_at = gps_at + 2 + 12 + 4;
  put16(3);
  put16(0x010F), put16(2), put32(8), put32(make_at);  // Make
  put16(0x0112), put16(3), put32(1), put32(1);        // Orientation
  put16(0x8825), put16(4), put32(1), put32(gps_at);   // GPS IFD
  put32(0);
  put16(1);
  put16(0x0001), put16(2), put32(2), tiff += std::string("N\0\0\0", 4);  // GPSLatitudeRef
  put32(0);
  tiff += std::string("BenchCam", 8);
  std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"48,8.0N\"/>"
      "</rdf:RDF></x:xmpmeta>";
  std::string icc(3144, '\x11');
  icc.replace(36, 4, "acsp");
  return jpeg.substr(0, 2) + segment('\xE1', std::string("Exif\0\0", 6) + tiff) +
         segment('\xE1', std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp) +
         segment('\xE2', std::string("ICC_PROFILE\0\x01\x01", 14) + icc) + jpeg.substr(2);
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
  static const fs::path metadata = [] {
    fs::path path = SampleFolder() / "phone.jpg";
    if (!KeepSamples() || !fs::exists(path)) WriteFile(path, WithPhoneMetadata(CameraJpeg(4000, 3000)));
    return path;
  }();
  return name == "jpeg" ? jpeg : name == "phone" ? metadata : png;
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
void BM_CompressPhoneJpeg12Mp(benchmark::State& state) { CompressFreshCopy(state, "phone"); }
void BM_CompressPng4Mp(benchmark::State& state) { CompressFreshCopy(state, "png"); }

BENCHMARK(BM_CompressJpeg12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressPhoneJpeg12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();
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
