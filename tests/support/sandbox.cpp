/*
 * Gives tests a temporary folder that lives as long as its Sandbox object, a polling wait and
 * whole-file reading and writing.
 */
#include "support/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexilo::test {

Sandbox::Sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexilo-test-XXXXXX").string();
  // mkdtemp creates the folder and replaces the X's in `pattern` itself, so the string then holds
  // the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

Sandbox::~Sandbox() {
  // With an error code remove_all reports a failure instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a change during the final sleep, and gives a zero timeout its single
  // check.
  return predicate();
}

std::filesystem::path TestDataDir() {
  const char* env = std::getenv("VEXILO_TESTDATA");
  std::filesystem::path dir = env && *env ? std::filesystem::path(env)
                                          : std::filesystem::path(VEXILO_SOURCE_DIR) / ".." / "shared" / "testdata";
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace vexilo::test
