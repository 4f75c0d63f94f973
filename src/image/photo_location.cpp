/*
 * Turns a photo on disk into a cleaned temporary copy, or an empty path when the original can go
 * as it is. The file is read whole, its leading bytes pick the format's cleaner, and only a
 * non-empty result is written to the folder. Errors and exceptions both come back in the Result.
 */
#include "image/photo_location.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "base/messages.h"
#include "image/decode_slots.h"
#include "image/photo_file.h"
#include "image/photo_metadata.h"
#include "image/sniff.h"

namespace vexilo {
namespace {

using image::Kind;

bool IsWebp(const std::vector<unsigned char>& data) {
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
  return data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 && std::memcmp(data.data() + 8, "WEBP", 4) == 0;
}

bool IsGif(const std::vector<unsigned char>& data) {
  return data.size() >= 6 && (std::memcmp(data.data(), "GIF87a", 6) == 0 || std::memcmp(data.data(), "GIF89a", 6) == 0);
}

}  // namespace

Result<std::string> CopyWithoutLocation(const std::string& path, const std::string& folder, std::int64_t max_bytes) {
  try {
    UniqueFd in;
    struct stat info {};
    if (Error error = image::OpenPhoto(path, &in, &info)) return {{}, error};
    // The whole file and its copy are held at once; as many as images are decoded at once.
    image::DecodeSlot slot;
    std::vector<unsigned char> data;
    if (Error error = image::ReadWholePhoto(in.get(), path, &data, max_bytes)) return {{}, error};
    in = UniqueFd();

    // Zero-filled, so that a file shorter than kSniffBytes is still checked against a full-length
    // buffer.
    unsigned char head[image::kSniffBytes] = {};
    std::memcpy(head, data.data(), std::min(data.size(), sizeof head));
    // The kinds the quick upload takes are the kinds this leaves its position out of.
    if (!image::IsHostedImage(head)) return {{}, ErrorOf(Msg::kNotImage)};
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
    if (error) return {{}, ErrorOf(Msg::kStructureNotFollowed, error.message())};
    // Either the cleaner left nothing out or no branch above took the kind, as with a BMP; no file
    // is created then.
    if (rewritten.empty()) return {};
    std::string copy_path;
    error = image::WriteTemporaryCopy(folder, rewritten, &copy_path);
    if (error) return {{}, error};
    return {std::move(copy_path), Error()};
  } catch (const std::exception& e) {
    // Running out of memory for the buffers, for one, ends here as an ordinary error.
    return {{}, Error(e.what())};
  }
}

}  // namespace vexilo
