// libFuzzer target for CompressImage: every input is written to a file and recompressed,
// which drives the sniffing, both decoders with their size caps, the EXIF reader and, for
// inputs that decode, the encoders and the file replacement. Built and run by
// scripts/fuzz.sh.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/compress.h"
#include "base/error_log.h"

namespace {

std::string InputPath() {
  // tmpfs when there is one: the fsync before each replacement then costs nothing.
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / "vexilo-compress-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  vexilo::SetLogPath("/dev/null");
  return pattern + "/input";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = InputPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vexilo::CompressImage(path);
  return 0;
}
