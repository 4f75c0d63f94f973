/*
 * Maps a row id to one owned file path; a path leaves by Take, or its file is unlinked on
 * replacement or destruction.
 */
#include "pipeline/kept_files.h"

#include <unistd.h>

namespace vexilo {

KeptFiles::~KeptFiles() {
  for (const auto& [id, path] : files_) ::unlink(path.c_str());
}

bool KeptFiles::Keep(int64_t id, const std::string& path) {
  std::lock_guard lock(mutex_);
  // At the limit, a row already in the map still gets through, as replacing adds no entry.
  if (files_.size() >= kMaxFiles && !files_.count(id)) return false;
  auto [it, inserted] = files_.try_emplace(id, path);
  // Keeping the same path again must not unlink the very file being kept.
  if (!inserted && it->second != path) {
    ::unlink(it->second.c_str());
    it->second = path;
  }
  return true;
}

std::string KeptFiles::Take(int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(id);
  if (it == files_.end()) return {};
  std::string path = std::move(it->second);
  files_.erase(it);
  return path;
}

}  // namespace vexilo
