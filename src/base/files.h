#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexilo {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now and reports close()'s errno (0 on success), which can carry a write error.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// strerror() without the thread-safety problems of the C version.
std::string ErrnoText(int err);
// "<operation> <path>: <errno text>", the form of every file error the client reports.
std::string SystemErrorText(std::string_view operation, std::string_view path, int err);

// Writes every byte, retrying after interruptions; 0 or the errno of the failed write.
int WriteAll(int fd, const void* data, std::size_t size);
// Copies what is left to read from `from` to `to`, retrying after interruptions.
struct CopyFailure {
  int error = 0;         // 0 when everything was copied, else the errno
  bool reading = false;  // which side failed
};
CopyFailure CopyAll(int from, int to);
// Reads from the offset until the buffer is full or the file ends; the count, or -1 with
// errno set.
ssize_t ReadFullyAt(int fd, void* buffer, std::size_t size, off_t offset);

// The last element of a path: what follows its last "/". A backslash is an ordinary character
// of a file name here.
std::string LastPathElement(std::string_view path);
// A name from outside fit to be one entry of a folder: "/" and control characters become "_",
// and a name over max_bytes is cut at a UTF-8 character's start, keeping an extension of up to
// 16 bytes. "." and ".." stay: a caller that uses the name alone replaces them.
std::string SafeFileName(std::string name, std::size_t max_bytes);
// Makes the folder and those above it that are missing, each with mode 0700 (the user's own);
// folders already there keep their mode.
Error MakeFolders(const std::string& path);
// realpath(3): the path with every link, "." and ".." resolved.
Result<std::string> RealPath(const std::string& path);
// A path that opens the very file the descriptor holds, whatever is put under its name
// meanwhile (Linux's /proc/self/fd), and the path of that file as the system knows it now
// (empty when it cannot tell, or the file was removed).
std::string DescriptorPath(int fd);
std::string PathOfDescriptor(int fd);
// The folder part of a slash-separated path: "." for a bare name, "/" for a file at the root.
std::string ParentFolder(const std::string& path);
// fsync of a folder, so that a rename inside it survives a crash; errors are ignored.
void SyncFolder(const std::string& folder);

// A new file beside a target, to be filled and renamed over the target: the target holds
// either its old bytes or the complete new ones at every moment. The name is the folder, a
// prefix and six random characters; the file is created with mode 0600 and removed on
// destruction unless it was renamed into place.
class ReplacementFile {
 public:
  // Removes what killed runs left in the folder: files named by the prefix and six
  // characters, as ReplacementFile names them.
  static void RemoveLeftovers(const std::string& folder, const std::string& name_prefix);

  ReplacementFile(const std::string& folder, const std::string& name_prefix);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // 0, or the errno of the failed creation.
  int error() const noexcept { return error_; }
  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }
  // 0, or the errno of the failed fsync or close.
  int Sync() noexcept;
  int Close() noexcept;
  // Renames the file over the target; the errno of a failed rename, or 0. After success
  // the file is the target's and is no longer removed.
  int RenameOver(const std::string& target) noexcept;

 private:
  std::string path_;
  UniqueFd fd_;
  int error_ = 0;
  bool renamed_ = false;
};

}  // namespace vexilo
