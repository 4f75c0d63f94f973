#include "pipeline/held_photo.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace vexilo {
namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool IsUnder(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  if (folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

Result<HeldPhoto> HoldPhoto(const std::string& path) {
  HeldPhoto photo;
  UniqueFd folder(::open(ParentFolder(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {{}, Error(SystemErrorText("open", ParentFolder(path), errno))};
  const std::string folder_path = PathOfDescriptor(folder.get());

  // Each hop opens one name without following it; a link found there is opened itself, and its
  // owner and target are read from it, so the link checked is the link followed.
  UniqueFd base;
  int at = folder.get();
  std::string name = LastPathElement(path);
  bool linked = false;
  for (int hops = 0;; ++hops) {
    photo.fd = UniqueFd(::openat(at, name.c_str(), kReadFlags | O_NOFOLLOW));
    if (photo.fd) break;
    if (errno != ELOOP) return {{}, Error(SystemErrorText("open", path, errno))};
    if (hops == kMaxLinks) return {{}, Error(SystemErrorText("open", path, ELOOP))};
    UniqueFd link(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!link || ::fstat(link.get(), &info) != 0) return {{}, Error(SystemErrorText("open", path, errno))};
    if (!S_ISLNK(info.st_mode)) return {{}, Error("open " + path + ": replaced while it was opened")};
    if (info.st_uid != ::geteuid()) {
      return {{}, Error("open " + path + ": a link of another account (uid " + std::to_string(info.st_uid) +
                        ") is not followed")};
    }
    char target[PATH_MAX];
    const ssize_t size = ::readlinkat(link.get(), "", target, sizeof target);
    if (size < 0) return {{}, Error(SystemErrorText("read the link", path, errno))};
    if (static_cast<std::size_t>(size) >= sizeof target) return {{}, Error(SystemErrorText("open", path, ENAMETOOLONG))};
    const std::string next(target, static_cast<std::size_t>(size));
    // A relative target is relative to the folder that holds the link.
    UniqueFd next_folder(::openat(at, ParentFolder(next).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next_folder) return {{}, Error(SystemErrorText("open", path, errno))};
    base = std::move(next_folder);
    at = base.get();
    name = LastPathElement(next);
    linked = true;
  }
  if (::fstat(photo.fd.get(), &photo.info) != 0) return {{}, Error(SystemErrorText("stat", path, errno))};
  if (!S_ISREG(photo.info.st_mode)) return {{}, Error("open " + path + ": not a regular file")};
  // Where the photo cannot be placed, it counts as outside: it is then only read.
  photo.outside = linked && !IsUnder(PathOfDescriptor(photo.fd.get()), folder_path);
  return {std::move(photo), {}};
}

NotRewritable WhyNotRewritable(const HeldPhoto& photo, const std::string& path) {
  if (photo.outside) return {NotRewritable::kOutside, path + " is a link to a file outside the folder"};
  // Root could write another account's photo, and keep its owner; it is still not the user's
  // to rewrite.
  if (photo.info.st_uid != ::geteuid()) {
    return {NotRewritable::kOtherAccount,
            path + " belongs to another account (uid " + std::to_string(photo.info.st_uid) + ")"};
  }
  // The held file itself, opened anew for writing: the system's answer for an immutable or
  // append-only file, a read-only mount or a missing permission. Nothing is written.
  if (UniqueFd probe(::open(photo.Path().c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)); !probe) {
    return {errno, SystemErrorText("open", path, errno) + " for writing"};
  }
  // The new file is made beside the photo and renamed over it.
  const std::string real_path = PathOfDescriptor(photo.fd.get());
  const std::string folder = ParentFolder(real_path.empty() ? path : real_path);
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return {errno, SystemErrorText("write in", folder, errno)};
  }
  return {};
}

}  // namespace vexilo
