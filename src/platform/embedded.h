#pragma once

#include <span>
#include <string_view>

namespace vexilo::platform {

// One file of the interface, compiled into the executable (see cmake/embed.cmake).
struct EmbeddedFile {
  std::string_view path;       // "/index.html", "/assets/index-3f2a.js"
  std::string_view data;
  std::string_view mime_type;  // a Content-Type value, with a charset for text files
};

// The file at an absolute web path, or nullptr. "/" and other folders map to nothing:
// the caller decides which document a page route falls back to.
const EmbeddedFile* FindEmbeddedFile(std::string_view path);

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace vexilo::platform
