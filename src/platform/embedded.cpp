/*
 * Finds files compiled into the executable by binary search, which works only while the generated
 * table stays sorted by path in byte order.
 */
#include "platform/embedded.h"

#include <algorithm>
#include <cstddef>

// Written at build time by cmake/embed_generate.cmake, sorted by path.
namespace vexilo::platform::generated {
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace vexilo::platform::generated

namespace vexilo::platform {

std::span<const EmbeddedFile> EmbeddedFiles() {
  return {generated::kFiles, generated::kFileCount};
}

const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
  const auto files = EmbeddedFiles();
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // The search stops at the first path not less than the one asked for, which may be another
  // file's.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace vexilo::platform
