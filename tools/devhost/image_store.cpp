/*
 * Keeps uploaded images and their thumbnails in month folders and remembers each id with its
 * deletion key in memory. Save reserves a random id under the mutex, writes the files without
 * holding it and drops the reservation if a write fails. Resolve works from the path's shape and
 * the disk alone, while Delete goes through the in-memory index. The mutex guards the index and
 * the random generator.
 */
#include "image_store.h"

#include <cstdio>
#include <ctime>
#include <fstream>

#include "same_secret.h"
#include "thumbnail.h"

namespace vexilo::devhost {
namespace {

constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kHexAlphabet = "0123456789abcdef";
constexpr std::size_t kIdLength = 16;
constexpr std::size_t kDeleteKeyLength = 32;

bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// Only names of the exact shape that Save hands out, "<4 digits>/<2 digits>/<id>.<ext>", are
// looked up, so nothing a client sends ("..", absolute paths, encoded slashes) can name a file
// outside the storage folder.
bool HasStoredShape(std::string_view relative) {
  constexpr std::string_view kDigits = "0123456789";
  // Eleven is the shortest possible name: eight characters of "2024/05/", one of id, a dot and one
  // of extension. Testing the size first also keeps the two index reads in range.
  if (relative.size() < 11 || relative[4] != '/' || relative[7] != '/') return false;
  if (!AllOf(relative.substr(0, 4), kDigits) || !AllOf(relative.substr(5, 2), kDigits)) return false;
  const std::string_view name = relative.substr(8);
  // Splitting at the first dot leaves "b.png" as the extension of "a.b.png", which no kind
  // matches.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot > kIdLength || !AllOf(name.substr(0, dot), kIdAlphabet)) return false;
  return KindFromExtension(name.substr(dot + 1)).has_value();
}

// Turns "ab.png" into "ab_thumb.jpg" in the same folder. The underscore is not in kIdAlphabet, so
// a thumbnail can't collide with an image or be requested as one.
std::filesystem::path ThumbnailOf(const std::filesystem::path& image) {
  std::filesystem::path thumb = image;
  thumb.replace_filename(image.stem().string() + "_thumb.jpg");
  return thumb;
}

Error WriteWhole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after close so that a failed final flush is caught; a failed open or write leaves the
  // stream in error and ends here too.
  if (!out) return Error("cannot write " + path.string());
  return {};
}

}  // namespace

ImageStore::ImageStore(std::filesystem::path root) : root_(std::move(root)), random_(std::random_device{}()) {}

// Callers must hold mutex_, as random_ is shared. The alphabet must not be empty, since the
// distribution's upper bound is inclusive and size() - 1 would wrap.
std::string ImageStore::RandomToken(std::string_view alphabet, std::size_t length) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string token(length, '0');
  for (char& c : token) c = alphabet[pick(random_)];
  return token;
}

Result<StoredImage> ImageStore::Save(std::string_view bytes, const ImageInfo& info) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char month[32];
  // tm counts years from 1900 and months from 0, so 124 and 4 give "2024/05".
  std::snprintf(month, sizeof month, "%04d/%02d", local.tm_year + 1900, local.tm_mon + 1);

  StoredImage stored;
  stored.info = info;
  {
    std::lock_guard lock(mutex_);
    do {
      stored.imgid = RandomToken(kIdAlphabet, kIdLength);
    } while (index_.count(stored.imgid) != 0);
    stored.delete_key = RandomToken(kHexAlphabet, kDeleteKeyLength);
    stored.relative_path = std::string(month) + "/" + stored.imgid + "." + std::string(ExtensionOf(info.kind));
    // Reserve the id now so a concurrent upload can't draw it while this one writes.
    index_.emplace(stored.imgid, stored);
  }
  // Takes the mutex itself, so it may be called only after the block above has released it.
  auto fail = [&](Error error) {
    std::lock_guard lock(mutex_);
    index_.erase(stored.imgid);
    return Result<StoredImage>{{}, std::move(error)};
  };

  const std::filesystem::path file = root_ / stored.relative_path;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(Error("cannot create " + file.parent_path().string() + ": " + ec.message()));
  if (Error error = WriteWhole(file, bytes)) return fail(std::move(error));
  // Getting no thumbnail is not a failure: the image is kept, and Resolve falls back to the full
  // file.
  if (auto thumbnail = MakeThumbnail(bytes, info.kind)) {
    if (Error error = WriteWhole(ThumbnailOf(file), *thumbnail)) {
      // The image was already written, so it is removed along with the reservation.
      std::filesystem::remove(file, ec);
      return fail(std::move(error));
    }
  }
  return {stored, {}};
}

std::optional<std::filesystem::path> ImageStore::Resolve(std::string_view relative_path, bool thumbnail) const {
  if (!HasStoredShape(relative_path)) return std::nullopt;
  const std::filesystem::path file = root_ / std::string(relative_path);
  // With an error code these checks don't throw; a path that can't be examined counts as absent.
  std::error_code ec;
  if (thumbnail) {
    const std::filesystem::path thumb = ThumbnailOf(file);
    if (std::filesystem::is_regular_file(thumb, ec)) return thumb;
  }
  if (std::filesystem::is_regular_file(file, ec)) return file;
  return std::nullopt;
}

ImageStore::DeleteOutcome ImageStore::Delete(std::string_view imgid, std::string_view key) {
  StoredImage stored;
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(imgid);
    if (it == index_.end()) return DeleteOutcome::kUnknownImage;
    // Check and erase share one lock, so of two simultaneous requests with the right key one gets
    // kDeleted and the other kUnknownImage.
    if (!SameSecret(it->second.delete_key, key)) return DeleteOutcome::kWrongKey;
    // Copied before the erase because the path is still needed once the entry is gone and the lock
    // released.
    stored = it->second;
    index_.erase(it);
  }
  const std::filesystem::path file = root_ / stored.relative_path;
  std::error_code ec;
  // Removing a file that does not exist is no error, so images without a thumbnail need no special
  // case.
  std::filesystem::remove(ThumbnailOf(file), ec);
  std::filesystem::remove(file, ec);
  return DeleteOutcome::kDeleted;
}

}  // namespace vexilo::devhost
