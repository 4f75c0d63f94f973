#include "image/photo_location.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "image/photo_file.h"
#include "image/photo_metadata.h"
#include "image/sniff.h"

namespace vexilo {
namespace {

using image::Kind;

bool IsWebp(const std::vector<unsigned char>& data) {
  return data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 && std::memcmp(data.data() + 8, "WEBP", 4) == 0;
}

bool IsGif(const std::vector<unsigned char>& data) {
  return data.size() >= 6 && (std::memcmp(data.data(), "GIF87a", 6) == 0 || std::memcmp(data.data(), "GIF89a", 6) == 0);
}

}  // namespace

Result<std::string> CopyWithoutLocation(const std::string& path, const std::string& folder) {
  try {
    UniqueFd in;
    struct stat info {};
    if (Error error = image::OpenPhoto(path, &in, &info)) return {{}, error};
    std::vector<unsigned char> data;
    if (Error error = image::ReadWholePhoto(in.get(), path, &data)) return {{}, error};
    in = UniqueFd();

    unsigned char head[image::kSniffBytes] = {};
    std::memcpy(head, data.data(), std::min(data.size(), sizeof head));
    const Kind kind = image::Sniff(head);
    std::vector<unsigned char> rewritten;
    Error error;
    if (kind == Kind::kJpeg) {
      error = image::JpegForSending(data, &rewritten);
    } else if (kind == Kind::kPng) {
      error = image::PngForSending(data, &rewritten);
    } else if (IsWebp(data)) {
      error = image::WebpForSending(data, &rewritten);
    } else if (IsGif(data)) {
      error = image::GifForSending(data, &rewritten);
    }
    if (!error && rewritten.empty()) return {};
    std::string copy_path;
    if (!error) error = image::WriteTemporaryCopy(folder, rewritten, &copy_path);
    if (error) return {{}, error};
    return {std::move(copy_path), Error()};
  } catch (const std::exception& e) {
    return {{}, Error(e.what())};
  }
}

}  // namespace vexilo
