#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/error_log.h"
#include "instance_guard.h"
#include "support/env_var.h"
#include "support/foreign_account.h"
#include "support/sandbox.h"

namespace vexilo::platform {
namespace {

using namespace std::chrono_literals;

// A name no other test run or user's copy can hold.
std::string UniqueName(const std::string& what) {
  static int counter = 0;
  return "vexilo-test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() { Reset(-1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }
  Fd read_end;
  Fd write_end;
};

void Send(const Fd& fd, char byte) { ASSERT_EQ(::write(fd.get(), &byte, 1), 1); }

char Receive(const Fd& fd) {
  char byte = 0;
  return ::read(fd.get(), &byte, 1) == 1 ? byte : '?';
}

// Runs `body` in a child process that ends with its return value, skipping every
// destructor and exit handler the parent set up.
pid_t Child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

constexpr int kStillRunning = -3;

// The child's exit status, or -1 when it did not exit normally.
int Reap(pid_t pid, int options = 0) {
  int status = 0;
  pid_t reaped = ::waitpid(pid, &status, options);
  if (reaped == 0) return kStillRunning;
  if (reaped != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

char Outcome(const InstanceLockAttempt& attempt) { return attempt.error ? 'e' : attempt.acquired ? '1' : '0'; }

// A child that takes the lock, reports the outcome of taking it twice, then holds it until it
// is told to end or is killed.
pid_t Holder(const std::string& name, const Pipe& report, const Pipe& release) {
  return Child([&] {
    Send(report.write_end, Outcome(AcquireInstanceLock(name)));
    Send(report.write_end, Outcome(AcquireInstanceLock(name)));
    Receive(release.read_end);
    return 0;
  });
}

char TryInChild(const std::string& name) {
  Pipe report;
  pid_t pid = Child([&] {
    Send(report.write_end, Outcome(AcquireInstanceLock(name)));
    return 0;
  });
  char outcome = Receive(report.read_end);
  Reap(pid);
  return outcome;
}

TEST(InstanceLock, HeldUntilTheHolderEndsHoweverItEnds) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exited");
    std::string name = UniqueName("holder");
    Pipe report;
    Pipe release;
    pid_t holder = Holder(name, report, release);
    EXPECT_EQ(Receive(report.read_end), '1');
    EXPECT_EQ(Receive(report.read_end), '1') << "a second call by the holder itself";

    EXPECT_EQ(TryInChild(name), '0');
    EXPECT_EQ(TryInChild(UniqueName("other")), '1') << "another name is independent";

    if (killed) {
      ::kill(holder, SIGKILL);
      EXPECT_EQ(Reap(holder), -1);
    } else {
      Send(release.write_end, 'x');
      EXPECT_EQ(Reap(holder), 0);
    }
    EXPECT_EQ(TryInChild(name), '1');
  }
}

TEST(InstanceLock, OfTwoStartedTogetherExactlyOneWins) {
  for (int round = 0; round < 50; ++round) {
    std::string name = UniqueName("race");
    Pipe start;
    Pipe report;
    Pipe release;
    auto contender = [&] {
      Receive(start.read_end);
      Send(report.write_end, Outcome(AcquireInstanceLock(name)));
      Receive(release.read_end);
      return 0;
    };
    pid_t first = Child(contender);
    pid_t second = Child(contender);
    Send(start.write_end, 'x');
    Send(start.write_end, 'x');
    std::string outcomes{Receive(report.read_end), Receive(report.read_end)};
    Send(release.write_end, 'x');
    Send(release.write_end, 'x');
    EXPECT_EQ(Reap(first), 0);
    EXPECT_EQ(Reap(second), 0);
    ASSERT_TRUE(outcomes == "10" || outcomes == "01") << "round " << round << ": " << outcomes;
  }
}

TEST(InstanceLock, RefusesNamesThatCannotBeFileNames) {
  for (const std::string& name : {std::string(), std::string(200, 'v'), std::string("../up"), std::string(".hidden")}) {
    EXPECT_TRUE(AcquireInstanceLock(name).error) << name;
  }
}

// The lock is the user's own: in the session's runtime folder when that is private, otherwise
// in a folder of the user's own in the temporary folder, which another account cannot write.
TEST(InstanceLock, LivesInAFolderOnlyThisUserCanWrite) {
  test::Sandbox sandbox;
  const std::filesystem::path runtime = sandbox / "runtime";
  std::filesystem::create_directory(runtime);
  test::ScopedEnv temp("TMPDIR", sandbox.path().c_str());
  test::ScopedEnv session("XDG_RUNTIME_DIR", runtime.c_str());
  const std::filesystem::path own_temp = sandbox / ("vexilo-client-" + std::to_string(::geteuid()));
  struct Case {
    mode_t runtime_mode;
    std::filesystem::path folder;
  } cases[] = {{0700, runtime}, {0777, own_temp}, {0755, runtime}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime_mode);
    ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_mode), 0);
    const std::string name = UniqueName("where");
    EXPECT_EQ(TryInChild(name), '1');
    EXPECT_TRUE(std::filesystem::is_regular_file(c.folder / (name + ".lock")));
  }
  struct stat info {};
  ASSERT_EQ(::stat(own_temp.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

class CheckTaskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("VEXILO_INSTANCE_NAME");
    SetLogPath("logs/vexilo.log");
  }
  test::Sandbox sandbox_;
};

// What a child running CheckTask printed, and how it ended: 42 when CheckTask returned.
struct Ending {
  int status;
  std::string output;
  std::chrono::duration<double> took;
};

Ending RunCheckTaskInChild() {
  Pipe output;
  auto started = std::chrono::steady_clock::now();
  pid_t pid = Child([&] {
    ::dup2(output.write_end.get(), 1);
    ::dup2(output.write_end.get(), 2);
    CheckTask();
    return 42;
  });
  output.write_end.Close();
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = ::read(output.read_end.get(), buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  int status = Reap(pid);
  return {status, printed, std::chrono::steady_clock::now() - started};
}

TEST_F(CheckTaskTest, SecondCopyEndsSilentlyAfterASecond) {
  std::string name = UniqueName("check");
  ::setenv("VEXILO_INSTANCE_NAME", name.c_str(), 1);
  // The first copy is a process of its own: a forked child would share this one's lock.
  Pipe report;
  Pipe release;
  pid_t first = Holder(name, report, release);
  ASSERT_EQ(Receive(report.read_end), '1');

  Ending ending = RunCheckTaskInChild();
  EXPECT_EQ(Reap(first, WNOHANG), kStillRunning) << "the first copy is still running";
  Send(release.write_end, 'x');
  EXPECT_EQ(Reap(first), 0);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.output, "");
  EXPECT_GE(ending.took.count(), 0.9);
  EXPECT_LE(ending.took.count(), 5.0);
}

TEST_F(CheckTaskTest, FirstCopyGoesOn) {
  ::setenv("VEXILO_INSTANCE_NAME", UniqueName("check").c_str(), 1);
  Ending ending = RunCheckTaskInChild();
  EXPECT_EQ(ending.status, 42);
  EXPECT_EQ(ending.output, "");
}

// Another account that made the folder where this user's lock belongs could hold the lock, or
// let it be taken twice: the start stops and says whose the folder is.
TEST_F(CheckTaskTest, ALockFolderOfAnotherAccountStopsTheStartAndSaysWhose) {
  if (!test::CanActAsAnotherAccount()) GTEST_SKIP() << "needs root, to make a folder of another account";
  test::ScopedEnv temp("TMPDIR", sandbox_.path().c_str());
  test::ScopedEnv session("XDG_RUNTIME_DIR", nullptr);
  const std::filesystem::path folder = sandbox_ / ("vexilo-client-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), test::kOtherUid, test::kOtherUid), 0);
  ::setenv("VEXILO_INSTANCE_NAME", UniqueName("foreign").c_str(), 1);

  Ending ending = RunCheckTaskInChild();
  EXPECT_EQ(ending.status, 1);
  EXPECT_NE(ending.output.find("uid " + std::to_string(test::kOtherUid)), std::string::npos) << ending.output;
  EXPECT_NE(ending.output.find(folder.string()), std::string::npos) << ending.output;
}

// Whatever stands where the lock's folder belongs (another account's file, link or FIFO, or
// one of this user's own), the guard cannot be trusted there: the start stops, names the place
// and, when it is another account's, whose. Going on would run with the guard off, and a second
// start would then empty the running client's temporary folder.
TEST_F(CheckTaskTest, AnythingButAPrivateFolderInTheLocksPlaceStopsTheStart) {
  test::ScopedEnv session("XDG_RUNTIME_DIR", nullptr);
  const std::filesystem::path place = sandbox_ / ("vexilo-client-" + std::to_string(::geteuid()));
  const std::filesystem::path elsewhere = sandbox_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  struct Squat {
    const char* what;
    std::function<void()> make;
    bool foreign;
  } squats[] = {
      {"file", [&] { test::WriteFile(place, "x"); }, true},
      {"symbolic link to a folder", [&] { std::filesystem::create_directory_symlink(elsewhere, place); }, true},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(place.c_str(), 0666), 0); }, true},
      {"file of this user's own", [&] { test::WriteFile(place, "x"); }, false},
  };
  for (const Squat& squat : squats) {
    SCOPED_TRACE(squat.what);
    if (squat.foreign && !test::CanActAsAnotherAccount()) {
      std::cout << "skipped the " << squat.what << " of another account: needs root" << std::endl;
      continue;
    }
    std::filesystem::remove(place);
    squat.make();
    if (squat.foreign) {
      ASSERT_EQ(::lchown(place.c_str(), test::kOtherUid, test::kOtherUid), 0);
    }
    test::ScopedEnv temp("TMPDIR", sandbox_.path().c_str());
    ::setenv("VEXILO_INSTANCE_NAME", UniqueName("squat").c_str(), 1);

    Ending ending = RunCheckTaskInChild();
    EXPECT_EQ(ending.status, 1) << ending.output;
    EXPECT_NE(ending.output.find(place.string()), std::string::npos) << ending.output;
    if (squat.foreign) {
      EXPECT_NE(ending.output.find("uid " + std::to_string(test::kOtherUid)), std::string::npos) << ending.output;
    }
  }
  std::filesystem::remove(place);
}

TEST_F(CheckTaskTest, ALockThatCannotBeSetUpStopsTheStartAndIsLogged) {
  SetLogPath((sandbox_ / "vexilo.log").string());
  ::setenv("VEXILO_INSTANCE_NAME", std::string(200, 'v').c_str(), 1);
  Ending ending = RunCheckTaskInChild();
  EXPECT_EQ(ending.status, 1);
  EXPECT_NE(ending.output.find("cannot tell whether the client already runs"), std::string::npos) << ending.output;
  std::string log = test::ReadFile(sandbox_ / "vexilo.log");
  EXPECT_NE(log.find("进程获取失败:"), std::string::npos) << log;
}

}  // namespace
}  // namespace vexilo::platform
