// The writes a user makes while an older database's history index is built in the background:
// on a copy of a database made by an older client (scripts/bench-history.sh fills it: 1,000,000
// image rows and 100,000 URL rows, no index), the client's start-up adds the index's objects and
// the background build runs, as in the client; meanwhile three threads write as the client does:
// - scan: a task and its 20 image rows in one transaction, as POST /api/scan stores a folder;
// - URL add: 5 addresses in one transaction, as POST /api/url/add does;
// - upload result: a pending row marked uploaded with its links, as an upload's answer is saved
//   (the write goes through the history's triggers into the index).
// Each thread waits 100 ms between its writes. Each kind's wait is timed from the call to its
// return; a write that fails (the database was locked past the busy time-out) is counted as
// refused. The same writes before the build, on the same copy, are the baseline. When the
// build ends before every kind has made its writes, the next round builds again on a fresh copy.
//
// Usage: bench_history OLD_DATABASE WORK_FOLDER [writes per kind, default 50]
// Prints each kind's median and longest wait beside its goal, and the refused writes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error_log.h"
#include "model/database.h"
#include "model/history.h"
#include "model/image_rows.h"
#include "model/schema_upgrade.h"
#include "model/task.h"
#include "model/urls.h"
#include "pipeline/history_index_build.h"

namespace {

namespace fs = std::filesystem;
using namespace vexilo;
using Steady = std::chrono::steady_clock;

constexpr double kGoalLongestMs = 250;
constexpr int kBaselineWrites = 20;
constexpr auto kPause = std::chrono::milliseconds(100);

struct Kind {
  const char* name;
  std::function<Error(db::Database&, int64_t)> write;
  std::vector<double> waits_ms;
  int refused = 0;
  std::vector<double> baseline_ms;
};

std::vector<DataTable> FolderRows(int64_t n, int rows) {
  std::vector<DataTable> out(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    out[static_cast<size_t>(i)].FullPath =
        "/home/user/Pictures/bench-" + std::to_string(n) + "/IMG_" + std::to_string(i) + ".jpg";
    out[static_cast<size_t>(i)].Size = 2500000;
  }
  return out;
}

// The pending rows whose upload results the third writer saves, one task of them per round.
std::vector<int64_t> AddPendingRows(db::Database& database, int rows) {
  auto task = InsertTaskWithImages(database, {0, "/home/user/Pictures/pending", 0, 0, 0, 0}, FolderRows(-1, rows));
  std::vector<int64_t> ids;
  if (task.error) return ids;
  auto found = FindDataByTask(database, task.value.ID, false, 0, rows);
  for (const DataTable& row : found.value) ids.push_back(row.ID);
  return ids;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double TimedMs(const std::function<Error()>& write, bool* failed) {
  const auto start = Steady::now();
  *failed = static_cast<bool>(write());
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OLD_DATABASE WORK_FOLDER [writes per kind]\n", argv[0]);
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path work = argv[2];
  const int writes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
  fs::create_directories(work / "logs");
  SetLogPath((work / "logs" / "vexilo.log").string());
  vexilo::Clock clock;

  std::vector<int64_t> pending;
  size_t next_pending = 0;
  std::atomic<int64_t> counter{0};
  std::vector<Kind> kinds = {
      {"scan (task + 20 image rows)",
       [&](db::Database& database, int64_t n) {
         return InsertTaskWithImages(database, {0, "/home/user/Pictures/bench-" + std::to_string(n), 0, 0, 0, 0},
                                     FolderRows(n, 20))
             .error;
       },
       {}, 0, {}},
      {"URL add (5 addresses)",
       [&](db::Database& database, int64_t n) {
         std::string text;
         for (int i = 0; i < 5; ++i) text += "https://photos.example.org/new/" + std::to_string(n * 5 + i) + ".jpg\n";
         return InsertURLS(database, text);
       },
       {}, 0, {}},
      {"upload result saved",
       [&](db::Database& database, int64_t n) {
         DataTable values;
         values.State = 2;
         values.Link.URL = "https://img.example.com/i/bench/" + std::to_string(n) + ".jpg";
         values.Link.RelativePath = "bench/" + std::to_string(n) + ".jpg";
         values.Link.ImgID = std::to_string(n);
         return UpdateDataById(database, pending.at(next_pending++ % pending.size()), values);
       },
       {}, 0, {}},
  };

  double build_seconds = 0;
  int rounds = 0;
  auto remaining = [&] {
    return std::any_of(kinds.begin(), kinds.end(), [&](const Kind& k) { return static_cast<int>(k.waits_ms.size()) < writes; });
  };
  while (remaining() && rounds < 10) {
    ++rounds;
    const fs::path copy = work / "round.db3";
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(copy.string() + end);
    fs::copy_file(source, copy);
    auto opened = db::Database::Open(copy.string(), clock);
    if (opened.error) {
      std::fprintf(stderr, "open: %s\n", opened.error.message().c_str());
      return 1;
    }
    db::Database& database = *opened.value;
    {
      auto lease = database.Acquire();
      lease->Exec("PRAGMA journal_mode=WAL");
      db::UpgradeSchema(*lease);
    }
    if (HistoryIndexReady(database)) {
      std::fprintf(stderr, "the database has its index already: give an older client's database\n");
      return 1;
    }
    pending = AddPendingRows(database, writes + kBaselineWrites);
    next_pending = 0;
    if (rounds == 1) {
      for (Kind& kind : kinds) {
        for (int i = 0; i < kBaselineWrites; ++i) {
          bool failed = false;
          kind.baseline_ms.push_back(TimedMs([&] { return kind.write(database, ++counter); }, &failed));
        }
      }
    }

    std::atomic<bool> building{true};
    const auto build_start = Steady::now();
    std::jthread build([&](std::stop_token stop) {
      BuildHistoryIndex(database, stop);
      building = false;
    });
    std::vector<std::thread> writers;
    for (Kind& kind : kinds) {
      writers.emplace_back([&] {
        while (building && static_cast<int>(kind.waits_ms.size()) < writes) {
          bool failed = false;
          const double ms = TimedMs([&] { return kind.write(database, ++counter); }, &failed);
          kind.waits_ms.push_back(ms);
          if (failed) ++kind.refused;
          std::this_thread::sleep_for(kPause);
        }
      });
    }
    for (auto& writer : writers) writer.join();
    build.join();
    build_seconds = std::chrono::duration<double>(Steady::now() - build_start).count();
    if (!HistoryIndexReady(database)) std::fprintf(stderr, "round %d: the build did not finish\n", rounds);
  }
  for (const char* end : {"", "-wal", "-shm"}) fs::remove((work / "round.db3").string() + end);

  std::printf("Writes during the history index build of an older database (%d round%s; last build %.1f s);\n", rounds,
              rounds == 1 ? "" : "s", build_seconds);
  std::printf("baseline: the same write before the build, median of %d\n", kBaselineWrites);
  std::printf("%-30s%7s%12s%9s%12s%10s%9s\n", "write", "count", "median ms", "x base", "longest ms", "goal ms", "refused");
  for (const Kind& kind : kinds) {
    const double median = Median(kind.waits_ms);
    const double base = Median(kind.baseline_ms);
    const double longest = kind.waits_ms.empty() ? 0 : *std::max_element(kind.waits_ms.begin(), kind.waits_ms.end());
    const bool over = longest > kGoalLongestMs || kind.refused > 0;
    std::printf("%-30s%7zu%12.1f%9.1f%12.1f%10.0f%6d/0%s\n", kind.name, kind.waits_ms.size(), median,
                base > 0 ? median / base : 0, longest, kGoalLongestMs, kind.refused, over ? "  OVER" : "");
  }
  return 0;
}
