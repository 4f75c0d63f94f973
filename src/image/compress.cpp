#include "image/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "base/files.h"
#include "base/limits.h"
#include "image/decode_slots.h"
#include "image/jpeg_codec.h"
#include "image/jpeg_header.h"
#include "image/png_codec.h"
#include "image/sniff.h"

namespace vexilo {
namespace {

using image::Kind;

constexpr std::size_t kMaxFileBytes = static_cast<std::size_t>(kMaxImageFileBytes);

constexpr char kOpenFailed[] = "图片打开失败:";
constexpr char kMimeFailed[] = "读取MIME失败:";
constexpr char kDecodeFailed[] = "图片解码失败:";
constexpr char kPngEncodeFailed[] = "压缩PNG图片失败:";
constexpr char kJpegEncodeFailed[] = "压缩JPEG图片失败:";

// The temporary file beside the photo: a dot keeps it out of the user's sight, and a hash of
// the photo's name ties it to the photo, so that a leftover of a killed run is found and
// removed the next time the photo is compressed.
constexpr char kReplacementPrefix[] = ".vexilo-compress-";

std::string ReplacementPrefix(const std::string& target) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : target.substr(target.rfind('/') + 1)) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kReplacementPrefix) + hex + "-";
}

// The photos being replaced right now. A second compression of the same photo (two tasks of
// one folder) waits for the first, so that neither takes the other's file for a leftover.
class BusyTargets {
 public:
  class Hold {
   public:
    Hold(BusyTargets& owner, std::string target) : owner_(owner), target_(std::move(target)) {
      std::unique_lock lock(owner_.mutex_);
      owner_.freed_.wait(lock, [&] { return owner_.busy_.count(target_) == 0; });
      owner_.busy_.insert(target_);
    }
    ~Hold() {
      std::lock_guard lock(owner_.mutex_);
      owner_.busy_.erase(target_);
      owner_.freed_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BusyTargets& owner_;
    std::string target_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

BusyTargets& Busy() {
  static BusyTargets targets;
  return targets;
}

Error Fail(const char* message, const std::string& path, const std::string& reason) {
  WriteLog(std::string(message) + path + "失败原因:" + reason);
  return Error(reason);
}

// The whole file, or an error text.
std::string ReadWhole(int fd, const std::string& path, std::vector<unsigned char>* data) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemErrorText("stat", path, errno);
  std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (expected > kMaxFileBytes) return "file too large: " + std::to_string(expected) + " bytes";
  // One byte more than the size tells a file that grew since the stat from one that did not.
  data->resize(expected + 1);
  ssize_t n = ReadFullyAt(fd, data->data(), data->size(), 0);
  if (n < 0) return SystemErrorText("read", path, errno);
  if (static_cast<std::size_t>(n) > expected) return "file changed while it was read";
  data->resize(static_cast<std::size_t>(n));
  return {};
}

// A PNG is held decoded until it is encoded; a JPEG is encoded while it is decoded, without
// the whole image in memory, and held as its new bytes.
struct Decoded {
  Kind kind = Kind::kOther;  // kOther also for a file that is to be left as it is
  image::PngImage png;
  std::vector<unsigned char> jpeg;
  std::string jpeg_encode_failure;
};

std::string Decode(const std::vector<unsigned char>& data, Decoded* decoded) {
  try {
    if (decoded->kind == Kind::kPng) return image::DecodePng(data, &decoded->png);
    // A file the encoder wrote is only decoded, to know that it is whole; it is left as it is,
    // so that a retried photo is not degraded once more.
    const bool keep = image::IsEncoderOutput(data);
    std::string failure = image::RecompressJpeg(data, keep ? nullptr : &decoded->jpeg, &decoded->jpeg_encode_failure);
    if (failure.empty() && keep) decoded->kind = Kind::kOther;
    return failure;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

std::string Encode(Decoded* decoded, std::vector<unsigned char>* out) {
  if (decoded->kind == Kind::kJpeg) {
    out->swap(decoded->jpeg);
    return decoded->jpeg_encode_failure;
  }
  try {
    return image::EncodePng(&decoded->png, out);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

// Opens, sniffs, reads and decodes the file; a file of another kind is left with kind kOther.
// Failures are logged with the label of their step.
Error DecodeFile(const std::string& path, Decoded* decoded, struct stat* original) {
  // O_NONBLOCK: a FIFO under an image's name must not hold the worker in open() or read().
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return Fail(kOpenFailed, path, SystemErrorText("open", path, errno));
  if (::fstat(in.get(), original) != 0) return Fail(kOpenFailed, path, SystemErrorText("stat", path, errno));
  if (!S_ISREG(original->st_mode)) return Fail(kOpenFailed, path, "open " + path + ": not a regular file");

  unsigned char head[image::kSniffBytes] = {};
  ssize_t got = ReadFullyAt(in.get(), head, sizeof head, 0);
  if (got < 0) return Fail(kMimeFailed, path, SystemErrorText("read", path, errno));
  if (got == 0) return Fail(kMimeFailed, path, "EOF");

  decoded->kind = image::Sniff(head);
  if (decoded->kind == Kind::kOther) return {};

  std::vector<unsigned char> data;
  std::string failure = ReadWhole(in.get(), path, &data);
  if (failure.empty()) failure = Decode(data, decoded);
  if (!failure.empty()) return Fail(kDecodeFailed, path, failure);
  return {};
}

const char* EncodeFailedLabel(Kind kind) { return kind == Kind::kPng ? kPngEncodeFailed : kJpegEncodeFailed; }

Error Compress(const std::string& path) {
  image::DecodeSlot slot;
  Decoded decoded;
  struct stat original {};
  if (Error error = DecodeFile(path, &decoded, &original)) return error;

  // A symlink is followed, as a write through it would be: the file it names is replaced.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    if (decoded.kind == Kind::kOther) return {};
    return Fail(kOpenFailed, path, SystemErrorText("open", path, errno));
  }
  const std::string target = resolved.get();
  const std::string folder = ParentFolder(target);
  const std::string prefix = ReplacementPrefix(target);
  BusyTargets::Hold hold(Busy(), target);
  // Also for a photo left as it is: what a killed run left beside it goes now.
  ReplacementFile::RemoveLeftovers(folder, prefix);
  if (decoded.kind == Kind::kOther) return {};
  {
    // The file must still be there and be writable by us: replacing a read-only file by
    // rename would slip past the protection its owner gave it. No O_CREAT, no O_TRUNC.
    UniqueFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!probe) return Fail(kOpenFailed, path, SystemErrorText("open", path, errno));
  }
  const char* encode_failed = EncodeFailedLabel(decoded.kind);
  ReplacementFile temp(folder, prefix);
  if (temp.error() != 0) {
    // A folder that refuses a new file (read-only, full) costs only the recompression: the
    // photo is uploaded as it is, like after a failed encode.
    WriteLog(std::string(encode_failed) + path + "失败原因:" +
             SystemErrorText("create temporary file in", folder, temp.error()));
    return {};
  }

  std::vector<unsigned char> encoded;
  std::string failure = Encode(&decoded, &encoded);
  if (failure.empty()) {
    if (int err = WriteAll(temp.fd(), encoded.data(), encoded.size())) failure = SystemErrorText("write", temp.path(), err);
  }
  if (failure.empty()) {
    if (::fchown(temp.fd(), original.st_uid, original.st_gid) != 0) {
      // Only root may give a file away; the mode below is kept either way.
    }
    if (::fchmod(temp.fd(), original.st_mode & 07777) != 0) {
      failure = SystemErrorText("chmod", temp.path(), errno);
    } else if (int err = temp.Sync()) {
      failure = SystemErrorText("fsync", temp.path(), err);
    } else if (int err = temp.Close()) {
      failure = SystemErrorText("close", temp.path(), err);
    }
  }
  if (!failure.empty()) {
    WriteLog(std::string(encode_failed) + path + "失败原因:" + failure);
    return {};
  }

  // The file may have gone or been replaced by a newer one while we encoded; renaming
  // would then bring back a deleted file or overwrite the user's newer copy.
  struct stat current {};
  if (::stat(target.c_str(), &current) != 0) return Fail(kOpenFailed, path, SystemErrorText("open", path, errno));
  if (current.st_dev != original.st_dev || current.st_ino != original.st_ino) {
    return Fail(kOpenFailed, path, "open " + path + ": file was replaced while it was compressed");
  }
  if (int err = temp.RenameOver(target)) return Fail(kOpenFailed, path, SystemErrorText("rename to", path, err));
  SyncFolder(folder);
  return {};
}

Error CompressCopy(const std::string& path, const std::string& folder, std::string* copy_path) {
  image::DecodeSlot slot;
  Decoded decoded;
  struct stat original {};
  if (Error error = DecodeFile(path, &decoded, &original)) return error;
  if (decoded.kind == Kind::kOther) return {};

  const char* encode_failed = EncodeFailedLabel(decoded.kind);
  std::vector<unsigned char> encoded;
  std::string failure = Encode(&decoded, &encoded);
  decoded = {};
  std::string temp_path = folder + "/vexilo-copy-XXXXXX";
  UniqueFd out;
  if (failure.empty()) {
    out = UniqueFd(::mkostemp(temp_path.data(), O_CLOEXEC));
    if (!out) failure = SystemErrorText("create temporary file in", folder, errno);
  }
  if (failure.empty()) {
    if (int err = WriteAll(out.get(), encoded.data(), encoded.size())) {
      failure = SystemErrorText("write", temp_path, err);
    } else if (int err = out.Close()) {
      failure = SystemErrorText("close", temp_path, err);
    }
    if (!failure.empty()) ::unlink(temp_path.c_str());
  }
  if (!failure.empty()) {
    WriteLog(std::string(encode_failed) + path + "失败原因:" + failure);
    return {};
  }
  *copy_path = std::move(temp_path);
  return {};
}

}  // namespace

Result<std::string> CompressImageCopy(const std::string& path, const std::string& folder) {
  std::string copy_path;
  try {
    Error error = CompressCopy(path, folder, &copy_path);
    return {std::move(copy_path), std::move(error)};
  } catch (const std::exception& e) {
    if (!copy_path.empty()) ::unlink(copy_path.c_str());
    return {{}, Error(e.what())};
  }
}

Error CompressImage(const std::string& path) {
  try {
    return Compress(path);
  } catch (const std::exception& e) {
    // Only allocation of log text and paths can get here; nothing was replaced.
    return Error(e.what());
  }
}

}  // namespace vexilo
