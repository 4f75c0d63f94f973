#include "pipeline/scanned_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/files.h"

namespace vexilo {
namespace {

// Nanoseconds as Unix seconds with nine decimals.
std::string UnixSecondsText(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(ns / 1000000000),
                static_cast<long long>(ns % 1000000000 < 0 ? -(ns % 1000000000) : ns % 1000000000));
  return text;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& info) {
  // dev_t and ino_t are unsigned 64-bit; they are stored as SQLite's signed integers, and the
  // same cast on both sides keeps the comparison exact.
  return {static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

Error CheckUnchangedSinceScan(const std::string& path, const FileIdentity& recorded) {
  // Rows of older clients carry a size but no identity: nothing to compare.
  if (recorded.dev == 0 && recorded.ino == 0 && recorded.mtime_ns == 0) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Error("the file changed after the scan: " + SystemErrorText("stat", path, errno));
  }
  return CheckUnchangedSinceScan(info, recorded);
}

Error CheckUnchangedSinceScan(const struct stat& info, const FileIdentity& recorded) {
  if (recorded.dev == 0 && recorded.ino == 0 && recorded.mtime_ns == 0) return {};
  const std::string changed = "the file changed after the scan: ";
  const FileIdentity now = IdentityOf(info);
  std::vector<std::string> differences;
  if (now.dev != recorded.dev || now.ino != recorded.ino) {
    differences.push_back("another file is under its name (device " + std::to_string(now.dev) + ", inode " +
                          std::to_string(now.ino) + "; scanned: device " + std::to_string(recorded.dev) + ", inode " +
                          std::to_string(recorded.ino) + ")");
  }
  if (now.size != recorded.size) {
    differences.push_back("size " + std::to_string(now.size) + " bytes, scanned " + std::to_string(recorded.size));
  }
  if (now.mtime_ns != recorded.mtime_ns) {
    differences.push_back("modified at " + UnixSecondsText(now.mtime_ns) + ", scanned " +
                          UnixSecondsText(recorded.mtime_ns));
  }
  if (differences.empty()) return {};
  std::string text = changed;
  for (size_t i = 0; i < differences.size(); ++i) text += (i ? "; " : "") + differences[i];
  return Error(text);
}

}  // namespace vexilo
