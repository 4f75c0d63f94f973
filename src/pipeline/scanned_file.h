#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "model/image_rows.h"

struct stat;

namespace vexilo {

// The identity of the file as stat found it.
FileIdentity IdentityOf(const struct stat& info);

// Error when the file at `path` is not the one the scan recorded (another device, inode,
// size or modification time, or gone); none when it matches or nothing was recorded. The
// error's text says the file changed after the scan and what differs.
Error CheckUnchangedSinceScan(const std::string& path, const FileIdentity& recorded);
// The same check on a file already opened, given its stat.
Error CheckUnchangedSinceScan(const struct stat& now, const FileIdentity& recorded);

}  // namespace vexilo
