#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/files.h"

namespace vexilo {

// A row's photo, opened once and held: every later read (compression, hash, upload) goes
// through `Path()`, so it takes this very file whatever is put under the photo's name
// meanwhile.
struct HeldPhoto {
  UniqueFd fd;
  struct stat info {};
  // The file reached through a link of the user's own that leads out of the photo's folder.
  bool outside = false;
  std::string Path() const { return DescriptorPath(fd.get()); }
};

// Opens the photo at `path` for reading, without blocking, and only a regular file. A link is
// followed only when it is the user's own (owned by the client's account), hop by hop, each
// link's owner and target read from that very link: another account that can write in a
// shared folder could otherwise plant a link there to a private photo of the user and have
// it rewritten and uploaded. Such a link is an error that says so.
Result<HeldPhoto> HoldPhoto(const std::string& path);

// Why the held photo's compressed version cannot take its place: a file outside the folder,
// a file of another account, or a file or folder the system will not let the client write
// (immutable, append-only, on a read-only mount, no permission). `cause` tells the kinds
// apart (an errno, or one of the two below); 0 when the photo can be rewritten.
struct NotRewritable {
  static constexpr int kOutside = -1;
  static constexpr int kOtherAccount = -2;
  int cause = 0;
  std::string reason;
};
NotRewritable WhyNotRewritable(const HeldPhoto& photo, const std::string& path);

}  // namespace vexilo
