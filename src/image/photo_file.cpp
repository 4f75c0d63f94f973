/*
 * Moves photo bytes between disk and memory, returning failures as Error values. The descriptor
 * opened first is what the whole-file read takes; a temporary copy is written separately, from
 * bytes already in memory.
 */
#include "image/photo_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/limits.h"

namespace vexilo::image {

Error OpenPhoto(const std::string& path, UniqueFd* fd, struct stat* info) {
  *fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!*fd) return Error(SystemErrorText("open", path, errno));
  if (::fstat(fd->get(), info) != 0) return Error(SystemErrorText("stat", path, errno));
  if (!S_ISREG(info->st_mode)) return Error("open " + path + ": not a regular file");
  return {};
}

Error ReadWholePhoto(int fd, const std::string& path, std::vector<unsigned char>* data, std::int64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(SystemErrorText("stat", path, errno));
  std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Checked before the buffer is allocated; a file of exactly max_bytes passes.
  if (st.st_size > max_bytes) return Error("file too large: " + std::to_string(expected) + " bytes");
  // One byte more than the size tells a file that grew since the stat from one that did not.
  data->resize(expected + 1);
  ssize_t n = ReadFullyAt(fd, data->data(), data->size(), 0);
  if (n < 0) return Error(SystemErrorText("read", path, errno));
  // For a 1000-byte file 1001 bytes are asked for: getting 1001 means it grew, while 900 means it
  // shrank, which is accepted and the vector cut to 900.
  if (static_cast<std::size_t>(n) > expected) return Error("file changed while it was read");
  data->resize(static_cast<std::size_t>(n));
  return {};
}

Error WriteTemporaryCopy(const std::string& folder, const std::vector<unsigned char>& bytes, std::string* copy_path) {
  std::string temp_path = folder + "/vexilo-copy-XXXXXX";
  // mkostemp replaces the X's in place, so from here temp_path names the real file.
  UniqueFd out(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (!out) return Error(SystemErrorText("create temporary file in", folder, errno));
  Error error;
  if (int err = WriteAll(out.get(), bytes.data(), bytes.size())) {
    // Some file systems report a failed write only at close, so its result counts too.
    error = Error(SystemErrorText("write", temp_path, err));
  } else if (int err = out.Close()) {
    error = Error(SystemErrorText("close", temp_path, err));
  }
  if (error) {
    ::unlink(temp_path.c_str());
    return error;
  }
  *copy_path = std::move(temp_path);
  return {};
}

}  // namespace vexilo::image
