#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vexilo::test {

// A child process with its standard output and error captured into files.
class Process {
 public:
  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& cwd, const std::map<std::string, std::string>& env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the child to end; returns its exit status, or -1 on timeout, 128+N for signal N.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running();
  void Signal(int signal);
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  std::filesystem::path out_, err_;
};

// This process's peak resident memory so far, in KiB (VmHWM), for servers run in the test.
int64_t PeakMemoryKiB();

// The staged client executable of this build.
std::filesystem::path ClientExecutable();

// Lays out the working folder the client expects: data/, data/db/ and logs/, with the
// templates copied in unless told otherwise.
void PrepareWorkingFolder(const std::filesystem::path& folder, bool with_templates = true);

}  // namespace vexilo::test
