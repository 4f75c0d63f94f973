#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/limits.h"

namespace vexilo::image {

// Opens a photo for reading: without blocking (a FIFO under a photo's name must not hold the
// worker in open() or read()), and only a regular file; `info` gets the file's status.
Error OpenPhoto(const std::string& path, UniqueFd* fd, struct stat* info);

// The whole opened photo, at most `max_bytes`.
Error ReadWholePhoto(int fd, const std::string& path, std::vector<unsigned char>* data,
                     std::int64_t max_bytes = kMaxImageFileBytes);

// A new file in the folder holding the bytes, for the caller to send and remove.
Error WriteTemporaryCopy(const std::string& folder, const std::vector<unsigned char>& bytes, std::string* copy_path);

}  // namespace vexilo::image
