#include "image/photo_location.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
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

bool Contains(const std::vector<unsigned char>& data, std::size_t from, std::string_view text) {
  return std::search(data.begin() + from, data.end(), text.begin(), text.end()) != data.end();
}

// The JPEG or PNG without its location, or empty when it has none. An error text otherwise.
std::string WithoutLocation(const std::vector<unsigned char>& data, Kind kind, std::vector<unsigned char>* out) {
  image::PhotoMetadata meta;
  std::size_t end = data.size();
  if (kind == Kind::kJpeg) {
    meta = image::ReadJpegMetadata(data);
    end = image::JpegEnd(data);
    // After the image's end, phones and cameras put further pictures with EXIF of their own.
    if (Contains(data, end, std::string_view("Exif\0\0", 6)) || Contains(data, end, "GPS")) meta.unread = true;
  } else {
    meta = image::ReadPngMetadata(data);
  }
  if (!image::HasLocation(meta)) return {};
  image::MetadataEdits edits;
  edits.drop_location = true;
  image::EditMetadata(&meta, edits);
  *out = kind == Kind::kJpeg ? image::WithJpegMetadata(data, meta, end) : image::WithPngMetadata(data, meta);
  if (out->empty()) return kind == Kind::kJpeg ? "jpeg: segments cannot be followed" : "png: chunks cannot be followed";
  return {};
}

}  // namespace

Result<std::string> CopyWithoutLocation(const std::string& path, const std::string& folder) {
  try {
    UniqueFd in;
    struct stat info {};
    if (std::string failure = image::OpenPhoto(path, &in, &info); !failure.empty()) return {{}, Error(failure)};
    std::vector<unsigned char> data;
    if (std::string failure = image::ReadWholePhoto(in.get(), path, &data); !failure.empty()) {
      return {{}, Error(failure)};
    }
    in = UniqueFd();

    unsigned char head[image::kSniffBytes] = {};
    std::memcpy(head, data.data(), std::min(data.size(), sizeof head));
    const Kind kind = image::Sniff(head);
    std::vector<unsigned char> rewritten;
    std::string failure;
    if (kind != Kind::kOther) {
      failure = WithoutLocation(data, kind, &rewritten);
    } else if (IsWebp(data)) {
      failure = image::WebpWithoutLocation(data, &rewritten);
    }
    if (failure.empty() && rewritten.empty()) return {};
    std::string copy_path;
    if (failure.empty()) failure = image::WriteTemporaryCopy(folder, rewritten, &copy_path);
    if (!failure.empty()) return {{}, Error(failure)};
    return {std::move(copy_path), Error()};
  } catch (const std::exception& e) {
    return {{}, Error(e.what())};
  }
}

}  // namespace vexilo
