#include "image/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/log_labels.h"
#include "base/error_log.h"
#include "base/files.h"
#include "image/decode_slots.h"
#include "image/jpeg_codec.h"
#include "image/jpeg_header.h"
#include "image/photo_file.h"
#include "image/photo_location.h"
#include "image/photo_metadata.h"
#include "image/png_codec.h"
#include "image/sniff.h"

namespace vexilo {
namespace {

using image::Kind;

constexpr const char* kOpenFailed = kLogOpenFailed;
constexpr const char* kMimeFailed = kLogMimeFailed;
constexpr const char* kDecodeFailed = kLogDecodeFailed;
constexpr const char* kPngEncodeFailed = kLogPngEncodeFailed;
constexpr const char* kJpegEncodeFailed = kLogJpegEncodeFailed;
constexpr const char* kCopyFailed = kLogCopyFailed;

// The temporary file beside the photo: a dot keeps it out of the user's sight, and a hash of
// the photo's name ties it to the photo, so that a leftover of a killed run is found and
// removed the next time the photo is compressed.
constexpr char kReplacementPrefix[] = ".vexilo-compress-";

std::string ReplacementPrefix(const std::string& target) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : LastPathElement(target)) {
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

Error Fail(const char* message, const std::string& path, const Error& error) {
  WriteLog(std::string(message) + path + kLogReason + error.message());
  return error;
}

// A PNG is held decoded until it is encoded; a JPEG is encoded while it is decoded, without
// the whole image in memory, and held as its new bytes. The metadata waits to be put into
// the new bytes, and the original's size to be compared with theirs.
struct Decoded {
  Kind kind = Kind::kOther;  // kOther also for a file that is to be left as it is
  image::PngImage png;
  std::vector<unsigned char> jpeg;
  Error jpeg_encode_failure;
  image::JpegRecompression jpeg_done;
  image::PhotoMetadata metadata;
  std::size_t original_bytes = 0;
  bool stopped = false;  // the caller's read check said no: nothing is to be made
};

Error Decode(const std::vector<unsigned char>& data, Decoded* decoded) {
  try {
    decoded->original_bytes = data.size();
    // What the encoder cannot carry over is never rewritten: the frames of an animated PNG
    // after the first, what follows the image's end (a motion photo's video, which its XMP
    // points at by its offset from the end; text after IEND), and whatever lies behind a
    // segment or chunk that cannot be walked.
    const std::optional<std::size_t> end = decoded->kind == Kind::kPng ? image::PngEnd(data) : image::JpegEnd(data);
    if (!end || *end < data.size() || (decoded->kind == Kind::kPng && image::IsAnimatedPng(data))) {
      decoded->kind = Kind::kOther;
      return {};
    }
    if (decoded->kind == Kind::kPng) {
      decoded->metadata = image::ReadPngMetadata(data);
      return image::DecodePng(data, &decoded->png);
    }
    // A file the encoder wrote is only decoded, to know that it is whole; it is left as it is,
    // so that a retried photo is not degraded once more.
    const bool keep = image::IsEncoderOutput(data);
    Error error = image::RecompressJpeg(data, keep ? nullptr : &decoded->jpeg, &decoded->jpeg_encode_failure,
                                        &decoded->jpeg_done);
    if (!error && keep) decoded->kind = Kind::kOther;
    if (!error && !keep) decoded->metadata = image::ReadJpegMetadata(data);
    return error;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

// The new bytes with all of the photo's metadata, brought in line with the new pixels.
Error Encode(Decoded* decoded, std::vector<unsigned char>* out) {
  try {
    if (decoded->kind == Kind::kJpeg) {
      out->swap(decoded->jpeg);
      if (decoded->jpeg_encode_failure) return decoded->jpeg_encode_failure;
    } else if (Error error = image::EncodePng(&decoded->png, out)) {
      return error;
    }
    image::PhotoMetadata& metadata = decoded->metadata;
    image::MetadataEdits edits;
    if (decoded->kind == Kind::kJpeg) {
      edits.orientation = decoded->jpeg_done.orientation;
      edits.width = decoded->jpeg_done.width;
      edits.height = decoded->jpeg_done.height;
      // CMYK became RGB: a CMYK profile no longer describes the pixels.
      edits.drop_colour = decoded->jpeg_done.cmyk;
    }
    image::EditMetadata(&metadata, edits);
    if (metadata.empty()) return {};
    std::vector<unsigned char> with = decoded->kind == Kind::kJpeg ? image::WithJpegMetadata(*out, metadata)
                                                                   : image::WithPngMetadata(*out, metadata);
    if (with.empty()) return Error("the new file's structure cannot be followed");
    out->swap(with);
    return {};
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

// Opens (into `in`, which the caller holds), sniffs, reads and decodes the file; a file of
// another kind is left with kind kOther, and one the read check turns down is marked stopped,
// undecoded. Failures are logged with the label of their step.
Error DecodeFile(const std::string& path, const OpenCheck& opened, const ReadCheck& read, Decoded* decoded,
                 struct stat* original, UniqueFd* in_fd) {
  UniqueFd& in = *in_fd;
  if (Error error = image::OpenPhoto(path, &in, original)) return Fail(kOpenFailed, path, error);
  if (opened) {
    if (Error error = opened(*original)) return Fail(kOpenFailed, path, error);
  }

  unsigned char head[image::kSniffBytes] = {};
  ssize_t got = ReadFullyAt(in.get(), head, sizeof head, 0);
  if (got < 0) return Fail(kMimeFailed, path, Error(SystemErrorText("read", path, errno)));
  if (got == 0) return Fail(kMimeFailed, path, Error("EOF"));

  decoded->kind = image::Sniff(head);
  if (decoded->kind == Kind::kOther) return {};

  std::vector<unsigned char> data;
  Error error = image::ReadWholePhoto(in.get(), path, &data);
  if (!error && read && !read(data)) {
    decoded->stopped = true;
    return {};
  }
  if (!error) error = Decode(data, decoded);
  if (error) return Fail(kDecodeFailed, path, error);
  return {};
}

// The user's extended attributes (user.*) of the photo onto its replacement.
// Attributes of other namespaces belong to the system or to security modules and are theirs
// to set. Both lists are bounded by the kernel's own limits (64 KiB).
Error CopyUserAttributes(const std::string& from, int to_fd, const std::string& to_path) {
  std::vector<char> names(std::size_t{64} << 10);
  ssize_t listed = ::listxattr(from.c_str(), names.data(), names.size());
  if (listed < 0) {
    // A file system without extended attributes has none to keep.
    if (errno == ENOTSUP) return {};
    return Error(SystemErrorText("list attributes of", from, errno));
  }
  std::vector<char> value(std::size_t{64} << 10);
  for (const char* name = names.data(); name < names.data() + listed; name += std::strlen(name) + 1) {
    if (std::strncmp(name, "user.", 5) != 0) continue;
    ssize_t size = ::getxattr(from.c_str(), name, value.data(), value.size());
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return Error(SystemErrorText(std::string("read attribute ") + name + " of", from, errno));
    }
    if (::fsetxattr(to_fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
      return Error(SystemErrorText(std::string("set attribute ") + name + " on", to_path, errno));
    }
  }
  return {};
}

// The same file in the same state: device, inode, size, and modification and change times to
// the nanosecond (a write, a truncation or a change of attributes moves the change time).
bool SameAsRead(const struct stat& read, const struct stat& now) {
  return read.st_dev == now.st_dev && read.st_ino == now.st_ino && read.st_size == now.st_size &&
         read.st_mtim.tv_sec == now.st_mtim.tv_sec && read.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         read.st_ctim.tv_sec == now.st_ctim.tv_sec && read.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// The photo's access onto its replacement, exactly: owner, group, mode and POSIX ACL; an error
// when any of them cannot be kept. The replacement may have inherited an ACL or a group
// from the folder's default ACL, which goes. The mode is set before the photo's ACL: setting
// the mode would overwrite the ACL's mask with the mode's group bits.
Error KeepAccess(const std::string& from, const struct stat& original, int to_fd, const std::string& to_path) {
  if (::fchown(to_fd, original.st_uid, original.st_gid) != 0) {
    // Only root may give a file away; a file that is already ours with our group needs no chown.
    struct stat now {};
    if (::fstat(to_fd, &now) != 0) return Error(SystemErrorText("stat", to_path, errno));
    if (now.st_uid != original.st_uid || now.st_gid != original.st_gid) {
      return Error(SystemErrorText("keep the owner and group of", from, errno));
    }
  }
  // An ACL is a few entries of 8 bytes; the kernel allows at most 64 KiB.
  std::vector<char> acl(std::size_t{64} << 10);
  const ssize_t size = ::getxattr(from.c_str(), kAccessAcl, acl.data(), acl.size());
  if (size < 0 && errno != ENODATA && errno != ENOTSUP) return Error(SystemErrorText("read the ACL of", from, errno));
  if (size < 0 && ::fremovexattr(to_fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return Error(SystemErrorText("remove the inherited ACL of", to_path, errno));
  }
  if (::fchmod(to_fd, original.st_mode & 07777) != 0) return Error(SystemErrorText("chmod", to_path, errno));
  if (size >= 0 && ::fsetxattr(to_fd, kAccessAcl, acl.data(), static_cast<std::size_t>(size), 0) != 0) {
    return Error(SystemErrorText("set the ACL of", to_path, errno));
  }
  return {};
}

const char* EncodeFailedLabel(Kind kind) { return kind == Kind::kPng ? kPngEncodeFailed : kJpegEncodeFailed; }

Error Compress(const std::string& path, const CompressHooks& hooks) {
  image::DecodeSlot slot;
  Decoded decoded;
  struct stat original {};
  UniqueFd in;
  if (Error error = DecodeFile(path, hooks.opened, hooks.read, &decoded, &original, &in)) return error;
  if (decoded.stopped) return {};

  // A symlink is followed, as a write through it would be: the file it names is replaced.
  Result<std::string> resolved = RealPath(path);
  if (resolved.error) {
    if (decoded.kind == Kind::kOther) return {};
    return Fail(kOpenFailed, path, resolved.error);
  }
  const std::string target = resolved.value;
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
    if (!probe) return Fail(kOpenFailed, path, Error(SystemErrorText("open", path, errno)));
  }
  const char* encode_failed = EncodeFailedLabel(decoded.kind);
  std::vector<unsigned char> encoded;
  if (Error error = Encode(&decoded, &encoded)) {
    WriteLog(std::string(encode_failed) + path + kLogReason + error.message());
    return {};
  }
  // A photo saved smaller than the recompression would make it (a low quality, a PNG already
  // packed tighter, our own output) stays as it is: larger and worse is no compression.
  if (encoded.size() >= decoded.original_bytes) return {};

  ReplacementFile temp(folder, prefix);
  if (temp.error() != 0) {
    // A folder that refuses a new file (read-only, full) costs only the recompression: the
    // photo is uploaded as it is, like after a failed encode.
    WriteLog(std::string(encode_failed) + path + kLogReason +
             SystemErrorText("create temporary file in", folder, temp.error()));
    return {};
  }
  Error failure;
  if (int err = WriteAll(temp.fd(), encoded.data(), encoded.size())) {
    failure = Error(SystemErrorText("write", temp.path(), err));
  } else {
    // The photo keeps what the user gave it: its access, its own attributes and its time, by
    // which photo folders are sorted. A photo whose attributes cannot all be kept stays as it is.
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    if (failure = KeepAccess(target, original, temp.fd(), temp.path()); failure) {
    } else if (failure = CopyUserAttributes(target, temp.fd(), temp.path()); failure) {
    } else if (::futimens(temp.fd(), times) != 0) {
      failure = Error(SystemErrorText("set times of", temp.path(), errno));
    } else if (int err = temp.Sync()) {
      failure = Error(SystemErrorText("fsync", temp.path(), err));
    } else if (int err = temp.Close()) {
      failure = Error(SystemErrorText("close", temp.path(), err));
    }
  }
  if (failure) {
    WriteLog(std::string(encode_failed) + path + kLogReason + failure.message());
    return {};
  }

  if (hooks.before_replace) {
    struct stat replacement {};
    if (::stat(temp.path().c_str(), &replacement) != 0) {
      return Fail(kOpenFailed, path, Error(SystemErrorText("stat", temp.path(), errno)));
    }
    // The caller records what the photo is about to become; the photo stays as it is when
    // that cannot be recorded.
    if (Error error = hooks.before_replace(replacement, encoded)) {
      WriteLog(std::string(encode_failed) + path + kLogReason + error.message());
      return {};
    }
  }
  // The photo must still be the one that was read: gone, replaced, or written by the user
  // meanwhile (same inode, new size or times), the rename would bring back a deleted file or
  // put the old picture over the user's edit. Nothing runs between this check and the rename.
  struct stat current {};
  if (::stat(target.c_str(), &current) != 0) {
    return Fail(kOpenFailed, path, Error(SystemErrorText("open", path, errno)));
  }
  if (!SameAsRead(original, current)) {
    if (hooks.changed) hooks.changed(current);
    return Fail(kOpenFailed, path, Error("open " + path + ": the photo changed while it was compressed"));
  }
  if (int err = temp.RenameOver(target)) return Fail(kOpenFailed, path, Error(SystemErrorText("rename to", path, err)));
  SyncFolder(folder);
  return {};
}

// The copy's metadata cut down to what is sent (see CopyWithoutLocation).
Error ForSending(Kind kind, std::vector<unsigned char>* bytes) {
  std::vector<unsigned char> sent;
  Error error = kind == Kind::kJpeg ? image::JpegForSending(*bytes, &sent) : image::PngForSending(*bytes, &sent);
  if (!error && !sent.empty()) bytes->swap(sent);
  return error;
}

// The photo itself goes when no smaller copy was made; without its location unless it is kept.
// The copy is made of the file that was read (`in`): reopened by name, it could be another
// file put there meanwhile.
Error SendOriginal(const std::string& path, const UniqueFd& in, const std::string& folder, bool keep_location,
                   std::string* copy_path) {
  if (keep_location) return {};
  Result<std::string> copy = CopyWithoutLocation(in ? DescriptorPath(in.get()) : path, folder);
  if (copy.error) return Fail(kCopyFailed, path, copy.error);
  *copy_path = std::move(copy.value);
  return {};
}

Error CompressCopy(const std::string& path, const std::string& folder, bool keep_location, const ReadCheck& read,
                   const OpenCheck& opened, std::string* copy_path) {
  UniqueFd in;
  {
    image::DecodeSlot slot;
    Decoded decoded;
    struct stat original {};
    if (Error error = DecodeFile(path, opened, read, &decoded, &original, &in)) return error;
    if (decoded.stopped) return {};
    if (decoded.kind != Kind::kOther) {
      const char* encode_failed = EncodeFailedLabel(decoded.kind);
      std::vector<unsigned char> encoded;
      Error failure = Encode(&decoded, &encoded);
      const Kind kind = decoded.kind;
      const std::size_t original_bytes = decoded.original_bytes;
      decoded = {};
      // Smaller is judged with the metadata on both sides, as in place; then the copy loses
      // what is not sent.
      if (!failure && encoded.size() < original_bytes) {
        if (!keep_location) failure = ForSending(kind, &encoded);
        if (!failure) failure = image::WriteTemporaryCopy(folder, encoded, copy_path);
        if (!failure) return {};
      }
      if (failure) WriteLog(std::string(encode_failed) + path + kLogReason + failure.message());
    }
  }
  return SendOriginal(path, in, folder, keep_location, copy_path);
}

}  // namespace

Result<std::string> CompressImageCopy(const std::string& path, const std::string& folder, bool keep_location,
                                      const ReadCheck& read, const OpenCheck& opened) {
  std::string copy_path;
  try {
    Error error = CompressCopy(path, folder, keep_location, read, opened, &copy_path);
    return {std::move(copy_path), std::move(error)};
  } catch (const std::exception& e) {
    if (!copy_path.empty()) ::unlink(copy_path.c_str());
    return {{}, Error(e.what())};
  }
}

Error CompressImage(const std::string& path, const CompressHooks& hooks) {
  try {
    return Compress(path, hooks);
  } catch (const std::exception& e) {
    // Only allocation of log text and paths can get here; nothing was replaced.
    return Error(e.what());
  }
}

}  // namespace vexilo
