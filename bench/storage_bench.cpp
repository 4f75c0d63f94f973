// The storage queries the upload loops and the web page run, on a database the size a long-used
// client reaches: 1,000,000 image rows in 1,000 tasks and 1,000,000 URL rows, 1% of each
// pending and spread over the table. Each query is timed beside a bare `SELECT 1` through the
// same pool (the floor every call pays: lease, prepare, step); the batched insert of 10,000
// image rows beside the same rows inserted one statement at a time.
//
// The template comes from VEXILO_TEMPLATE_DB, or from <build>/stage/data/db/vexilo_simple.db3
// next to this program's <build>/bench folder. The filled copy lives in a temporary folder
// (TMPDIR) and is removed on exit. scripts/bench.sh runs this with repetitions and prints
// medians and ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "model/image_rows.h"
#include "model/database.h"
#include "model/urls.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kTasks = 1000;
constexpr int64_t kImageRows = 1000000;
constexpr int64_t kUrlRows = 1000000;
constexpr int64_t kInsertRows = 10000;
// The inserted rows belong to a task of their own, deleted again after each timed insert, so
// the big tables the queries see stay the same however often the inserts run.
constexpr int64_t kInsertTask = kTasks + 1;

fs::path TemplatePath() {
  if (const char* set = std::getenv("VEXILO_TEMPLATE_DB"); set != nullptr && *set != '\0') return set;
  return fs::read_symlink("/proc/self/exe").parent_path() / ".." / "stage" / "data" / "db" / "vexilo_simple.db3";
}

fs::path WorkFolder() {
  static const fs::path folder = fs::temp_directory_path() / ("vexilo-storage-bench-" + std::to_string(::getpid()));
  return folder;
}

// States follow the client's: 0 pending, 1 failed, 2 done. One row in a hundred is pending, five
// failed, the rest done; the pending ones are spread evenly, as the oldest-pending queries meet
// them after a long run.
constexpr const char* kStateOf = "CASE WHEN i % 100 = 50 THEN 0 WHEN i % 100 < 5 THEN 1 ELSE 2 END";

void Fill(const std::string& path, int64_t now) {
  vexilo::db::Connection connection(path);
  // Setup only: nothing here needs to survive a crash.
  connection.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ";
  const std::string t = std::to_string(now);
  connection.Exec("BEGIN");
  connection.Exec(n + std::to_string(kTasks) + R"()
    INSERT INTO "vx_tasks" ("id", "path", "number", "state", "created_at", "updated_at")
    SELECT i, '/home/user/Pictures/album-' || i, 1000, 1, )" + t + " - 86400 + i, " + t + " FROM n");
  connection.Exec(n + std::to_string(kImageRows) + R"()
    INSERT INTO "vx_datas" ("id", "task_id", "relative_path", "url", "thumbnail_url", "image_width",
        "image_height", "client_name", "imgid", "delete", "full_path", "state", "created_at",
        "updated_at", "size")
    SELECT i, (i - 1) / 1000 + 1, printf('2023/trip/IMG_%07d.jpg', i),
        CASE s WHEN 2 THEN printf('https://img.example.com/i/2024/05/%07d.jpg', i) ELSE '' END,
        CASE s WHEN 2 THEN printf('https://img.example.com/i/2024/05/%07d.th.jpg', i) ELSE '' END,
        CASE s WHEN 2 THEN 4000 ELSE 0 END, CASE s WHEN 2 THEN 3000 ELSE 0 END, 'vexilo',
        CASE s WHEN 2 THEN printf('%012x', i * 2654435761) ELSE '' END,
        CASE s WHEN 2 THEN printf('https://img.example.com/delete/%012x', i * 40503) ELSE '' END,
        printf('/home/user/Pictures/album-%d/2023/trip/IMG_%07d.jpg', (i - 1) / 1000 + 1, i),
        s, )" + t + " - 86400 + i / 20, " + t + R"(, 2500000 + i % 1000000
    FROM (SELECT i, )" + kStateOf + " AS s FROM n)");
  connection.Exec(n + std::to_string(kUrlRows) + R"()
    INSERT INTO "vx_urls" ("id", "relative_path", "origin_url", "url", "thumbnail_url", "image_width",
        "image_height", "client_name", "imgid", "delete", "state", "created_at", "updated_at")
    SELECT i, '', printf('https://photos.example.org/gallery/%d/%07d.jpg', i % 977, i),
        CASE s WHEN 2 THEN printf('https://img.example.com/u/2024/05/%07d.jpg', i) ELSE '' END,
        CASE s WHEN 2 THEN printf('https://img.example.com/u/2024/05/%07d.th.jpg', i) ELSE '' END,
        CASE s WHEN 2 THEN 1920 ELSE 0 END, CASE s WHEN 2 THEN 1080 ELSE 0 END, 'vexilo',
        CASE s WHEN 2 THEN printf('%012x', i * 2654435761) ELSE '' END,
        CASE s WHEN 2 THEN printf('https://img.example.com/delete/%012x', i * 40503) ELSE '' END,
        s, )" + t + " - 86400 + i / 20, " + t + R"(
    FROM (SELECT i, )" + kStateOf + " AS s FROM n)");
  connection.Exec("COMMIT");
  // The journal mode the client switches on at start-up (it is kept in the file). No ANALYZE:
  // the client never runs it, so the planner works from the schema alone, as here.
  connection.Exec("PRAGMA journal_mode=WAL;");
}

// Copies the template, fills it and opens it as the client does, once.
void EnsureDatabase() {
  static const bool ready = [] {
    fs::path source = TemplatePath();
    if (!fs::exists(source)) {
      throw std::runtime_error("template database not found: " + source.string() +
                               " (build vexilo-stage or set VEXILO_TEMPLATE_DB)");
    }
    fs::create_directories(WorkFolder());
    fs::path path = WorkFolder() / "vexilo.db3";
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    Fill(path.string(), vexilo::clock::Now());
    auto [database, error] = vexilo::db::Database::Open(path.string());
    if (error) throw std::runtime_error("open " + path.string() + ": " + error.message());
    vexilo::db::SetHandle(database);
    return true;
  }();
  (void)ready;
}

// Every query benchmark names the one it is compared with; scripts/bench.sh reads the label.
constexpr const char* kQueryBaseline = "baseline=BM_SelectOne";

void BM_SelectOne(benchmark::State& state) {
  EnsureDatabase();
  for (auto _ : state) {
    int64_t one = 0;
    vexilo::Error error = vexilo::db::Try([&](vexilo::db::Connection& connection) {
      vexilo::db::Statement query(connection, "SELECT 1");
      if (query.Step()) one = query.Int(0);
    });
    if (error || one != 1) state.SkipWithError("SELECT 1 failed");
    benchmark::DoNotOptimize(one);
  }
}

void BM_CountRowsByTaskID(benchmark::State& state) {
  EnsureDatabase();
  int64_t k = 0;
  for (auto _ : state) {
    // A different task each call, so the index pages of one task do not stay in the CPU cache.
    int64_t task = 1 + (k++ * 397) % kTasks;
    auto [counts, error] = vexilo::CountRowsByTaskID(task);
    if (error || counts.total != kImageRows / kTasks) state.SkipWithError("CountRowsByTaskID gave a wrong total");
    benchmark::DoNotOptimize(counts);
  }
  state.SetLabel(kQueryBaseline);
}

void BM_FindDataTableByState(benchmark::State& state) {
  EnsureDatabase();
  for (auto _ : state) {
    auto [rows, error] = vexilo::FindDataTableByState();
    if (error || rows.size() != 20) state.SkipWithError("FindDataTableByState did not give 20 rows");
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(kQueryBaseline);
}

void BM_FindURLTableByState(benchmark::State& state) {
  EnsureDatabase();
  for (auto _ : state) {
    auto [rows, error] = vexilo::FindURLTableByState();
    if (error || rows.size() != 10) state.SkipWithError("FindURLTableByState did not give 10 rows");
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(kQueryBaseline);
}

void BM_FetchUrls(benchmark::State& state) {
  EnsureDatabase();
  const int64_t page = state.range(0);
  for (auto _ : state) {
    auto [result, error] = vexilo::FetchUrls(page);
    if (error || result.count != kUrlRows || result.rows.size() != static_cast<size_t>(vexilo::kUrlPageSize)) {
      state.SkipWithError("FetchUrls gave a wrong page");
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(kQueryBaseline);
}

std::vector<vexilo::DataTable> InsertRows() {
  std::vector<vexilo::DataTable> rows(kInsertRows);
  for (int64_t i = 0; i < kInsertRows; ++i) {
    vexilo::DataTable& row = rows[static_cast<size_t>(i)];
    row.TaskID = kInsertTask;
    row.Link.RelativePath = "2024/new/IMG_" + std::to_string(100000 + i) + ".jpg";
    row.FullPath = "/home/user/Pictures/new/" + row.Link.RelativePath;
    row.Size = 2500000 + i;
  }
  return rows;
}

void RemoveInserted(benchmark::State& state) {
  vexilo::Error error = vexilo::db::Try([](vexilo::db::Connection& connection) {
    vexilo::db::Statement remove(connection, R"(DELETE FROM "vx_datas" WHERE "task_id" = ?)");
    remove.Bind(1, kInsertTask).Run();
  });
  if (error) state.SkipWithError(("removing inserted rows: " + error.message()).c_str());
}

void BM_InsertBatch(benchmark::State& state) {
  EnsureDatabase();
  const std::vector<vexilo::DataTable> rows = InsertRows();
  for (auto _ : state) {
    auto [inserted, error] = vexilo::DataInsertBatch(rows);
    if (error || inserted != kInsertRows) state.SkipWithError("DataInsertBatch failed");
    state.PauseTiming();
    RemoveInserted(state);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
  state.SetLabel("baseline=BM_InsertOneByOne");
}

void BM_InsertOneByOne(benchmark::State& state) {
  EnsureDatabase();
  const std::vector<vexilo::DataTable> rows = InsertRows();
  for (auto _ : state) {
    for (const vexilo::DataTable& row : rows) {
      auto [id, error] = vexilo::DataInsert(row);
      if (error) {
        state.SkipWithError(("DataInsert failed: " + error.message()).c_str());
        break;
      }
    }
    state.PauseTiming();
    RemoveInserted(state);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

BENCHMARK(BM_SelectOne)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CountRowsByTaskID)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FindDataTableByState)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FindURLTableByState)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FetchUrls)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
// One iteration is the whole 10,000-row insert; the one-by-one run commits (and syncs) per row.
BENCHMARK(BM_InsertBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_storage: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  vexilo::db::SetHandle(nullptr);
  std::error_code ignored;
  fs::remove_all(WorkFolder(), ignored);
  return status;
}
