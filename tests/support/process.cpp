#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/sandbox.h"

namespace vexilo::test {
namespace {

int counter = 0;

}  // namespace

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, const std::map<std::string, std::string>& env) {
  auto stem = std::filesystem::temp_directory_path() /
              ("vexilo-proc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  out_ = stem.string() + ".out";
  err_ = stem.string() + ".err";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : env) {
      if (value.empty()) ::unsetenv(name.c_str());
      else ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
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
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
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

std::filesystem::path ClientExecutable() {
  return std::filesystem::path(VEXILO_BINARY_DIR) / "stage" / "vexilo-client";
}

void PrepareWorkingFolder(const std::filesystem::path& folder, bool with_templates) {
  std::filesystem::create_directories(folder / "data" / "db");
  std::filesystem::create_directories(folder / "logs");
  if (!with_templates) return;
  auto stage = std::filesystem::path(VEXILO_BINARY_DIR) / "stage" / "data";
  std::filesystem::copy_file(stage / "config.simple.toml", folder / "data" / "config.simple.toml");
  std::filesystem::copy_file(stage / "db" / "vexilo_simple.db3", folder / "data" / "db" / "vexilo_simple.db3");
}

}  // namespace vexilo::test
