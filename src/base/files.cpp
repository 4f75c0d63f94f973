/*
 * Wraps the POSIX file calls so that interruptions, short transfers and descriptor ownership are
 * dealt with in one place. The descriptor-level functions report errno values, those that make or
 * resolve paths report an Error with text. To replace a file, construct a ReplacementFile, check
 * error(), write through fd(), then call Sync, Close and RenameOver in that order, and SyncFolder
 * last; syncing before the rename keeps a crash from leaving incomplete bytes under the target's
 * name.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/text.h"

namespace vexilo {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close() noexcept {
  if (fd_ < 0) return 0;
  // release() sets fd_ to -1 before the close, so even after a failure the destructor does not
  // close the number again, which another thread may have been given meanwhile.
  int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

std::string ErrnoText(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

std::string SystemErrorText(std::string_view operation, std::string_view path, int err) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return text;
}

int WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round offers
    // the remaining 5904.
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

CopyFailure CopyAll(int from, int to) {
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return {errno, true};
    }
    if (int err = WriteAll(to, buffer, static_cast<std::size_t>(got))) return {err, false};
  }
}

ssize_t ReadFullyAt(int fd, void* buffer, std::size_t size, off_t offset) {
  char* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's own position alone. For 100 bytes at offset 50 of a 120-byte
    // file it gets 70, then 0, and the result is 70.
    ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::string LastPathElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SafeFileName(std::string name, std::size_t max_bytes) {
  for (char& c : name) {
    // Where char is signed, the bytes of a UTF-8 character are negative and would pass for control
    // characters without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/') c = '_';
  }
  if (name.size() <= max_bytes) return name;
  // A longer extension is not worth keeping; a leading dot marks a hidden file, not one.
  constexpr std::size_t kMaxKeptExtension = 16;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > kMaxKeptExtension) {
    return std::string(Utf8Prefix(name, max_bytes));
  }
  const std::string extension = name.substr(dot);
  // The extension is paid for out of the limit: with max_bytes 20 and ".jpg", the stem keeps at
  // most 16 bytes. max_bytes must not be smaller than the extension, or the subtraction wraps.
  return std::string(Utf8Prefix(std::string_view(name).substr(0, dot), max_bytes - extension.size())) + extension;
}

Error MakeFolders(const std::string& path) {
  // The search starts at 1 to skip the root's slash: "/a/b" makes "/a", then "/a/b". In the last
  // round end is npos and substr gives the whole path.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string partial = path.substr(0, end);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Error(SystemErrorText("mkdir", partial, errno));
    struct stat info {};
    // EEXIST is also what mkdir gives for a plain file of that name, hence this look. stat follows
    // links, so a link to a folder will do.
    if (::stat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return Error(SystemErrorText("mkdir", partial, ENOTDIR));
    }
    if (end == std::string::npos) return {};
  }
}

Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to go back through
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return {{}, Error(SystemErrorText("realpath", path, errno))};
  return {resolved.get(), {}};
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string PathOfDescriptor(int fd) {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(DescriptorPath(fd).c_str(), path.data(), path.size());
  // readlink cuts a long path without an error, so a full buffer counts as failure. Pipes and
  // sockets have a text that does not start with "/".
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return {};
  path.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kRemoved = " (deleted)";
  if (path.ends_with(kRemoved)) return {};
  return path;
}

std::string ParentFolder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SyncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

void ReplacementFile::RemoveLeftovers(const std::string& folder, const std::string& name_prefix) {
  constexpr std::size_t kRandomPart = 6;  // mkostemp's XXXXXX
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The exact length spares other files that share the prefix: for "abc", "abcQ1w2e3" is removed
    // and "abc.txt" stays.
    if (name.size() == name_prefix.size() + kRandomPart && name.starts_with(name_prefix)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

ReplacementFile::ReplacementFile(const std::string& folder, const std::string& name_prefix)
    : path_(folder + "/" + name_prefix + "XXXXXX") {
  // mkostemp overwrites the six X in place, so path_ holds the real name from here on.
  int fd = ::mkostemp(path_.data(), O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  fd_ = UniqueFd(fd);
}

ReplacementFile::~ReplacementFile() {
  fd_.Close();
  // After a failed creation path_ names no file of ours, and after the rename the file belongs to
  // the target, so neither case may unlink.
  if (error_ == 0 && !renamed_) ::unlink(path_.c_str());
}

int ReplacementFile::Sync() noexcept { return ::fsync(fd_.get()) == 0 ? 0 : errno; }

int ReplacementFile::Close() noexcept { return fd_.Close(); }

int ReplacementFile::RenameOver(const std::string& target) noexcept {
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  renamed_ = true;
  return 0;
}

}  // namespace vexilo
