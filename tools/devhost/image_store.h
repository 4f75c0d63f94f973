#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image_probe.h"

namespace vexilo::devhost {

struct StoredImage {
  std::string imgid;
  std::string relative_path;  // "<yyyy>/<mm>/<imgid>.<ext>", always with '/'
  std::string delete_key;
  ImageInfo info;
};

// The files on disk plus the deletion keys handed out since start. The keys live only in
// memory: after a restart older images are still served but can no longer be deleted.
class ImageStore {
 public:
  explicit ImageStore(std::filesystem::path root);

  // Writes the image under the current month's folder, with its thumbnail beside it.
  Result<StoredImage> Save(std::string_view bytes, const ImageInfo& info);

  // The file that a relative path from a request names, or nullopt unless it has exactly
  // the shape this store hands out and exists. thumbnail picks the thumbnail when one was made.
  std::optional<std::filesystem::path> Resolve(std::string_view relative_path, bool thumbnail) const;

  enum class DeleteOutcome { kDeleted, kUnknownImage, kWrongKey };
  DeleteOutcome Delete(std::string_view imgid, std::string_view key);

  const std::filesystem::path& root() const { return root_; }

 private:
  std::string RandomToken(std::string_view alphabet, std::size_t length);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::map<std::string, StoredImage, std::less<>> index_;
};

}  // namespace vexilo::devhost
