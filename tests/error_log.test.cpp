// The error log: one whole entry per call, never interleaved.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/error_log.h"
#include "support/sandbox.h"

using namespace vexilo;

namespace {

// Checks WriteLog through the file it leaves behind. The log path is state shared by the whole
// process, so each test first points it into its own sandbox and afterwards sets it to
// logs/vexilo.log. The tests then read the file back and check its stamps, line breaks, behaviour
// under threads and move at the size cap.
class ErrorLog : public ::testing::Test {
 protected:
  void SetUp() override { SetLogPath((sandbox / "vexilo.log").string()); }
  void TearDown() override { SetLogPath("logs/vexilo.log"); }
  std::string Log() { return test::ReadFile(sandbox / "vexilo.log"); }
  test::Sandbox sandbox;
};

TEST_F(ErrorLog, EntriesCarryDateAndTimeAndEndWithOneNewline) {
  WriteLog("上传失败:a.jpg失败原因:x");
  WriteLog("");
  WriteLog("two\nlines\n");
  std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string log = Log();
  std::istringstream lines(log);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // One line each from the first two calls and two from the third, whose own final newline gets no
  // second one.
  ASSERT_EQ(all.size(), 4u) << log;
  EXPECT_TRUE(std::regex_match(all[0].substr(0, 20), stamp));
  EXPECT_EQ(all[0].substr(20), "上传失败:a.jpg失败原因:x");
  EXPECT_EQ(all[1].size(), 20u);  // only the date, the time and the space
  EXPECT_EQ(all[2].substr(20), "two");
  EXPECT_EQ(all[3], "lines");
}

TEST_F(ErrorLog, MissingFolderDropsTheEntryAndSaysWhy) {
  SetLogPath((sandbox / "no-such-folder" / "vexilo.log").string());
  // With no log file to write to, the reason is expected on stdout.
  testing::internal::CaptureStdout();
  WriteLog("lost");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(sandbox / "no-such-folder"));
}

TEST_F(ErrorLog, ConcurrentEntriesStayWhole) {
  std::vector<std::thread> threads;
  // 800 entries of about 3 KB come to some 2.4 MB, below the cap, so all of them are still in the
  // one file that Log() reads.
  const std::string body(3000, 'x');
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) WriteLog("T" + std::to_string(t) + ":" + body);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(Log());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.substr(line.size() - body.size()), body);
    // The stamp fills positions 0 to 19 and holds no T.
    ASSERT_EQ(line.find('T'), 20u);
  }
  EXPECT_EQ(count, 16 * 50);
}

// Past 10 MiB the log becomes vexilo.log.1, replacing an older one, and a new log begins;
// no entry is lost on the way.
TEST_F(ErrorLog, PastItsCapTheLogMovesAsideAndANewOneBegins) {
  const auto path = sandbox / "vexilo.log";
  test::WriteFile(sandbox / "vexilo.log.1", "the oldest entries\n");
  // The file starts at kMaxLogBytes - 9 bytes; the 36-byte entry takes it 27 past the cap.
  test::WriteFile(path, std::string(kMaxLogBytes - 10, 'x') + "\n");
  WriteLog("crosses the cap");
  // The move follows the write within the same call, so no log exists until the next entry.
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::string moved = test::ReadFile(sandbox / "vexilo.log.1");
  EXPECT_EQ(moved.size(), static_cast<size_t>(kMaxLogBytes - 9) + 20 + std::string("crosses the cap\n").size());
  EXPECT_EQ(moved.substr(moved.size() - 16), "crosses the cap\n");
  WriteLog("the next one");
  const std::string fresh = test::ReadFile(path);
  EXPECT_EQ(fresh.substr(20), "the next one\n");
}

}  // namespace
