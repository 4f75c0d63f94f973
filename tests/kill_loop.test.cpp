// The whole program killed with SIGKILL at random moments while it replaces files: photos the
// folder job compresses in place, and the settings file. After every kill each file is whole
// (the old bytes or the complete new ones), the program starts again, and once the work ran
// again no temporary file of the killed run is left.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devhost.h"
#include "model/config.h"
#include "support/api_client.h"
#include "support/devhost_fixture.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/test_database.h"

using namespace vexilo;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kApiPort = 11280;
const std::map<std::string, std::string> kEnv = {{"VEXILO_INSTANCE_NAME", "vexilo-kill-loop-test"},
                                                 {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

bool Serving() {
  httplib::Client client("127.0.0.1", kApiPort);
  client.set_connection_timeout(1);
  auto answer = client.Get("/api/task/list");
  return answer && answer->status == 200;
}

// Starts the client headless in the working folder and waits until it serves.
std::unique_ptr<test::Process> Start(const fs::path& work) {
  auto client = std::make_unique<test::Process>(test::ClientExecutable(), std::vector<std::string>{"--headless"}, work,
                                                kEnv);
  EXPECT_TRUE(test::WaitFor([&] { return !client->Running() || Serving(); }, 20s)) << client->Stdout();
  EXPECT_TRUE(client->Running()) << client->Stdout() << client->Stderr();
  return client;
}

void Kill(test::Process& client) {
  client.Signal(SIGKILL);
  EXPECT_EQ(client.Wait(10s), 128 + SIGKILL);
}

std::vector<std::string> NamesStartingWith(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Notices the creation of a file whose name starts with the prefix, in one folder, from the
// moment it is made: the kill can then land while the program writes that file.
class CreateWatch {
 public:
  CreateWatch(const fs::path& folder, std::string prefix)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), prefix_(std::move(prefix)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
  }
  ~CreateWatch() { ::close(fd_); }
  CreateWatch(const CreateWatch&) = delete;
  CreateWatch& operator=(const CreateWatch&) = delete;

  bool Wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    alignas(inotify_event) char buffer[8192];
    while (Clock::now() < deadline) {
      pollfd waiting{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&waiting, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      ssize_t got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name).starts_with(prefix_)) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  int fd_;
  std::string prefix_;
};

// Seconds until the next */30 second boundary of the wall clock, when the scheduler starts
// the folder job.
std::chrono::milliseconds UntilNextRun() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return std::chrono::milliseconds(30000 - ms % 30000);
}

std::mt19937 Generator() {
  const unsigned seed = std::random_device{}();
  std::printf("kill loop seed %u\n", seed);
  return std::mt19937(seed);
}

TEST(KillLoop, PhotosCompressedInPlaceStayWholeAndLeftoversGoAtTheNextCompression) {
  ASSERT_FALSE(Serving()) << "port 11280 is taken by another program";
  std::mt19937 random = Generator();
  const auto started = Clock::now();
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  test::Sandbox host_storage;
  devhost::DevHost host({host_storage.path(), test::kHostUid, test::kHostToken});
  ASSERT_GT(host.Start("127.0.0.1", 0), 0);
  test::WriteFile(work / "data/config.toml", "http_proxy = \"\"\n[api]\napi = \"" + host.UploadUrl() + "\"\nuid = \"" +
                                                 test::kHostUid + "\"\ntoken = \"" + test::kHostToken + "\"\n");
  // Multi-megapixel photos, each a second or so of decoding and encoding in this build.
  const fs::path photos = work / "photos";
  fs::create_directories(photos);
  constexpr int kPhotos = 5;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string jpeg = test::MakeJpeg(2400 + 16 * i, 1600);
    ASSERT_LT(jpeg.size(), 15u << 20);
    test::WriteFile(photos / ("p" + std::to_string(i) + ".jpg"), jpeg);
  }
  // GET /api/test compresses data/test.jpg in place the same way: between two runs of the
  // folder job it gives more kills at a moment of the test's choosing.
  const fs::path sample = work / "data/test.jpg";
  const std::string sample_bytes = test::MakeJpeg(3000, 2000);
  test::WriteFile(sample, sample_bytes);

  auto client = Start(work.path());
  ASSERT_EQ(test::Send(kApiPort, {"POST", "/api/scan", "full_path=" + test::Escape(photos.string()),
                                  {"Content-Type: application/x-www-form-urlencoded"}})
                .Json()["code"],
            200);

  // Each folder round costs one run of the job, 30 s apart: two when the first run is near,
  // else one, which keeps the test near a minute and a half at most.
  const int wanted_folder_rounds = UntilNextRun() < 20s ? 2 : 1;
  int folder_rounds = 0, sample_rounds = 0, kills = 0, leftovers_seen = 0, photo_leftovers_seen = 0, caught_writing = 0;
  auto check_after_kill = [&](const std::string& round) {
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path photo = photos / ("p" + std::to_string(i) + ".jpg");
      EXPECT_TRUE(test::DecodesCompletely(test::ReadFile(photo))) << round << ": " << photo;
    }
    const std::string sample_now = test::ReadFile(sample);
    EXPECT_TRUE(sample_now == sample_bytes || test::DecodesCompletely(sample_now)) << round;
    const size_t left_by_photos = NamesStartingWith(photos, ".vexilo-compress-").size();
    if (left_by_photos > 0) ++photo_leftovers_seen;
    if (left_by_photos + NamesStartingWith(work / "data", ".vexilo-compress-").size() > 0) ++leftovers_seen;
    // The sample goes back to its original, so that the next request compresses it again.
    if (sample_now != sample_bytes) {
      test::WriteFile(work / "data/test.jpg.restore", sample_bytes);
      fs::rename(work / "data/test.jpg.restore", sample);
    }
  };

  // Until the last folder round, and after it while the next run is far enough away to restart
  // in time for it.
  while (folder_rounds < wanted_folder_rounds || UntilNextRun() > 8s) {
    // The temporary file lives only while the encoded bytes are written and synced, so the
    // kill comes within moments of its creation to find it half written.
    std::uniform_int_distribution<int> pause_ms(0, 20);
    if (folder_rounds < wanted_folder_rounds && UntilNextRun() < 8s) {
      // Killed while the folder job's workers compress, started one a second.
      CreateWatch watch(photos, ".vexilo-compress-");
      const bool writing = watch.Wait(UntilNextRun() + 12s);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      caught_writing += writing;
      Kill(*client);
      ++kills;
      check_after_kill("folder round " + std::to_string(++folder_rounds));
    } else {
      CreateWatch watch(work / "data", ".vexilo-compress-");
      auto request = std::async(std::launch::async, [] { return test::Send(kApiPort, {"GET", "/api/test", {}, {}}); });
      const bool writing = watch.Wait(10s);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      caught_writing += writing;
      Kill(*client);
      ++kills;
      request.get();
      check_after_kill("sample round " + std::to_string(++sample_rounds));
    }
    client = Start(work.path());
    if (HasFatalFailure()) return;
  }

  // The run after the last kill compresses what is left, removing what the kills left.
  const fs::path db = work / "data/db/vexilo.db3";
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::QueryDatabase(db, "SELECT count(*) FROM vx_datas WHERE state = 2") == std::to_string(kPhotos); },
      UntilNextRun() + 30s))
      << test::QueryDatabase(db, "SELECT group_concat(state) FROM vx_datas");
  EXPECT_EQ(test::Send(kApiPort, {"GET", "/api/test", {}, {}}).status, 200);
  EXPECT_EQ(NamesStartingWith(photos, ".vexilo-compress-"), std::vector<std::string>{});
  EXPECT_EQ(NamesStartingWith(work / "data", ".vexilo-compress-"), std::vector<std::string>{});
  for (int i = 0; i < kPhotos; ++i) {
    EXPECT_TRUE(test::DecodesCompletely(test::ReadFile(photos / ("p" + std::to_string(i) + ".jpg")))) << i;
  }
  EXPECT_TRUE(test::DecodesCompletely(test::ReadFile(sample)));
  // A kill between the host's answer and the row's update sends that photo once more.
  EXPECT_GE(host.UploadCount(), kPhotos);
  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait(15s), 0);
  // Kills that found a temporary file being written left one; the cleaning above met them.
  EXPECT_GT(leftovers_seen, 0);
  std::printf("compression kill loop: %d kills (%d in folder job runs, %d of the sample), %d while a file was "
              "written, %d found a temporary file after the kill (%d beside the photos), %.1f s\n",
              kills, folder_rounds, sample_rounds, caught_writing, leftovers_seen, photo_leftovers_seen,
              std::chrono::duration<double>(Clock::now() - started).count());
  host.Stop();
}

TEST(KillLoop, SettingsKilledMidSaveHoldASavedValueAndStartAgain) {
  ASSERT_FALSE(Serving()) << "port 11280 is taken by another program";
  std::mt19937 random = Generator();
  const auto started = Clock::now();
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  test::Sandbox scratch;
  const fs::path config = work / "data/config.toml";

  // Every value sent, in order, after the "" of the file before any save; the file may hold
  // any of them from the last acknowledged one on.
  std::vector<std::string> sent = {""};
  size_t acknowledged = 1;  // how many of these are known to have been saved
  constexpr int kRounds = 8;
  int leftovers_seen = 0;
  auto client = Start(work.path());
  for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      for (int i = 0; !stop; ++i) {
        const std::string value = "r" + std::to_string(round) + "-" + std::to_string(i);
        size_t index;
        {
          std::lock_guard lock(mutex);
          sent.push_back(value);
          index = sent.size();
        }
        test::ApiAnswer answer = test::Send(kApiPort, {"POST", "/api/setConf?prefix=kill", "value=" + value,
                                                       {"Content-Type: application/x-www-form-urlencoded"}});
        if (answer.status == 0) return;  // the program is gone
        EXPECT_EQ(answer.Json()["code"], 200) << answer.body;
        std::lock_guard lock(mutex);
        acknowledged = std::max(acknowledged, index);
      }
    });
    // Even rounds kill the moment a save creates its temporary file; odd ones at a random time.
    if (round % 2 == 0) {
      CreateWatch watch(work / "data", "config.toml.tmp-");
      EXPECT_TRUE(watch.Wait(10s));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random)));
    }
    Kill(*client);
    stop = true;
    saver.join();
    if (!NamesStartingWith(work / "data", "config.toml.tmp-").empty()) ++leftovers_seen;

    // The file as the killed run left it loads, and holds a value that was sent.
    fs::copy_file(config, scratch / "config.toml", fs::copy_options::overwrite_existing);
    ConfigStore stored;
    Error error = stored.Load((scratch / "config.toml").string());
    ASSERT_FALSE(error) << error.message();
    const std::string value = stored.GetString("kill.value");
    const auto found = std::find(sent.begin(), sent.end(), value);
    ASSERT_NE(found, sent.end()) << value;
    EXPECT_GE(static_cast<size_t>(found - sent.begin()) + 1, acknowledged) << value;

    // The program starts again on it, clears what the save left, and reads the same value.
    client = Start(work.path());
    if (HasFatalFailure()) return;
    EXPECT_EQ(NamesStartingWith(work / "data", "config.toml.tmp-"), std::vector<std::string>{});
    EXPECT_EQ(test::Send(kApiPort, {"GET", "/api/getConf?prefix=kill", {}, {}}).Json()["data"].value("value", ""), value);
  }
  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait(15s), 0);
  EXPECT_GT(leftovers_seen, 0);
  std::printf("settings kill loop: %d kills, %zu saves sent, %d left a temporary file, %.1f s\n", kRounds, sent.size() - 1,
              leftovers_seen, std::chrono::duration<double>(Clock::now() - started).count());
}

}  // namespace
