/*
 * Starts a program with its output going to two temporary files and polls for its end. The
 * constructor forks; Wait reaps the child and keeps the result in ended_ and status_, which
 * Running, Signal and the destructor go by. The helpers at the end read this process's peak memory
 * and lay out a folder from the staged build.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/sandbox.h"

namespace vexilo::test {
namespace {

// Together with the process id this keeps the output file names of several Process objects apart.
int counter = 0;

// The NULL-ended array of pointers into `storage` that exec takes.
std::vector<char*> PointersInto(std::vector<std::string>& storage) {
  // The pointers lead into the strings themselves, so `storage` must be complete before the call
  // and stay unchanged until exec.
  std::vector<char*> pointers;
  for (auto& text : storage) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Everything the child needs is made before fork: the test process has threads (servers,
// pools), and one of them may hold the allocator's or the environment's lock at the fork, so
// the child calls nothing but dup2, chdir and execve, which take no lock.
Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, const std::map<std::string, std::string>& env) {
  auto stem = std::filesystem::temp_directory_path() /
              ("vexilo-proc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  out_ = stem.string() + ".out";
  err_ = stem.string() + ".err";

  std::vector<std::string> arg_storage{program.string()};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv = PointersInto(arg_storage);
  // This process's environment with `env` applied: an empty value removes the variable.
  std::vector<std::string> env_storage;
  // Names listed in `env` are left out here, so that an override such as HOME=/x, appended below,
  // does not stand beside the inherited value.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!env.contains(text.substr(0, text.find('=')))) env_storage.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_storage.push_back(name + "=" + value);
  }
  std::vector<char*> envp = PointersInto(env_storage);

  UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!out || !err || !in) throw std::runtime_error("cannot open the child's standard files");

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in.get(), 0);
    ::dup2(out.get(), 1);
    ::dup2(err.get(), 2);
    // The folder changes first, so a relative `program` is looked up from `cwd`. Wait reports 126
    // when the change fails and 127 when exec does.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
  // A reaped id may already belong to another process, so it is not signalled. A killed child is
  // still waited for, or it would stay a zombie.
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove(out_, ignored);
  std::filesystem::remove(err_, ignored);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (ended_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Checked after the poll, so a zero timeout still asks once, which Running relies on.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::Running() { return Wait(std::chrono::milliseconds(0)) == -1; }

void Process::Signal(int signal) {
  if (!ended_) ::kill(pid_, signal);
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

int64_t PeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // In "VmHWM:   5120 kB" the label takes six characters; stoll skips the blanks after it and
    // stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

std::filesystem::path ClientExecutable() {
  return std::filesystem::path(VEXILO_BINARY_DIR) / "stage" / "vexilo-client";
}

void PrepareWorkingFolder(const std::filesystem::path& folder, bool with_templates) {
  std::filesystem::create_directories(folder / "data" / "db");
  std::filesystem::create_directories(folder / "logs");
  if (!with_templates) return;
  auto stage = std::filesystem::path(VEXILO_BINARY_DIR) / "stage" / "data";
  // copy_file throws when the target exists, so the folder must not hold the templates yet.
  std::filesystem::copy_file(stage / "config.simple.toml", folder / "data" / "config.simple.toml");
  std::filesystem::copy_file(stage / "db" / "vexilo_simple.db3", folder / "data" / "db" / "vexilo_simple.db3");
}

}  // namespace vexilo::test
