#include "image/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "base/files.h"
#include "image/jpeg_codec.h"
#include "image/png_codec.h"
#include "image/sniff.h"

namespace vexilo {
namespace {

using image::Kind;

// Uploads stop at 15 MiB long before this; the cap only keeps a stray huge file from
// being read into memory whole.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

constexpr char kOpenFailed[] = "图片打开失败:";
constexpr char kMimeFailed[] = "读取MIME失败:";
constexpr char kDecodeFailed[] = "图片解码失败:";
constexpr char kPngEncodeFailed[] = "压缩PNG图片失败:";
constexpr char kJpegEncodeFailed[] = "压缩JPEG图片失败:";

// The temporary file beside the photo; a dot keeps it out of the user's sight.
constexpr char kReplacementPrefix[] = ".vexilo-compress-";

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

struct Decoded {
  Kind kind = Kind::kOther;
  image::PngImage png;
  image::RasterImage jpeg;
};

std::string Decode(const std::vector<unsigned char>& data, Decoded* decoded) {
  try {
    return decoded->kind == Kind::kPng ? image::DecodePng(data, &decoded->png)
                                       : image::DecodeJpeg(data, &decoded->jpeg);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

std::string Encode(Decoded* decoded, std::vector<unsigned char>* out) {
  try {
    return decoded->kind == Kind::kPng ? image::EncodePng(&decoded->png, out) : image::EncodeJpeg(decoded->jpeg, out);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

Error Compress(const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in) return Fail(kOpenFailed, path, SystemErrorText("open", path, errno));

  unsigned char head[image::kSniffBytes] = {};
  ssize_t got = ReadFullyAt(in.get(), head, sizeof head, 0);
  if (got < 0) return Fail(kMimeFailed, path, SystemErrorText("read", path, errno));
  if (got == 0) return Fail(kMimeFailed, path, "EOF");

  Decoded decoded;
  decoded.kind = image::Sniff(head);
  if (decoded.kind == Kind::kOther) return {};

  std::vector<unsigned char> data;
  std::string failure = ReadWhole(in.get(), path, &data);
  if (failure.empty()) failure = Decode(data, &decoded);
  if (!failure.empty()) return Fail(kDecodeFailed, path, failure);
  data = {};

  struct stat original {};
  if (::fstat(in.get(), &original) != 0) return Fail(kOpenFailed, path, SystemErrorText("stat", path, errno));
  in.Close();

  // A symlink is followed, as a write through it would be: the file it names is replaced.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(kOpenFailed, path, SystemErrorText("open", path, errno));
  const std::string target = resolved.get();
  {
    // The file must still be there and be writable by us: replacing a read-only file by
    // rename would slip past the protection its owner gave it. No O_CREAT, no O_TRUNC.
    UniqueFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!probe) return Fail(kOpenFailed, path, SystemErrorText("open", path, errno));
  }
  const std::string folder = ParentFolder(target);
  ReplacementFile temp(folder, kReplacementPrefix);
  if (temp.error() != 0) {
    return Fail(kOpenFailed, path, SystemErrorText("create temporary file in", folder, temp.error()));
  }

  const char* encode_failed = decoded.kind == Kind::kPng ? kPngEncodeFailed : kJpegEncodeFailed;
  std::vector<unsigned char> encoded;
  failure = Encode(&decoded, &encoded);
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

}  // namespace

Error CompressImage(const std::string& path) {
  try {
    return Compress(path);
  } catch (const std::exception& e) {
    // Only allocation of log text and paths can get here; nothing was replaced.
    return Error(e.what());
  }
}

}  // namespace vexilo
