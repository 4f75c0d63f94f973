#include "model/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/time_format.h"
#include "model/database.h"

namespace vexilo {
namespace {

// Tries of the switch to WAL, 100 ms apart.
constexpr int kWalAttempts = 50;

Error SysError(const std::string& op, const std::string& path, int error) {
  return Error(SystemErrorText(op, path, error));
}

[[noreturn]] void Fatal(const std::string& prefix, const Error& error) {
  std::cout << prefix << error.message() << std::endl;
  std::exit(1);
}

// A fatal line on standard error with the local date and time in front.
[[noreturn]] void FatalLog(const std::string& message) {
  std::cerr << LocalTimeText("%Y/%m/%d %H:%M:%S ") << message << std::endl;
  std::exit(1);
}

}  // namespace

Error CopyWhenMissing(const std::string& live, const std::string& template_path) {
  struct stat info {};
  if (::stat(live.c_str(), &info) == 0) return {};
  if (errno != ENOENT) return SysError("stat", live, errno);

  UniqueFd source(::open(template_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return SysError("open", template_path, errno);
  UniqueFd target(::open(live.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!target) return SysError("open", live, errno);
  const CopyFailure copy = CopyAll(source.get(), target.get());
  if (copy.error) return SysError(copy.reading ? "read" : "write", copy.reading ? template_path : live, copy.error);
  return {};
}

void init_db() {
  if (Error error = CopyWhenMissing(kDatabasePath, kDatabaseTemplatePath)) Fatal("读取数据库失败：", error);
}

void init_conf() {
  if (Error error = CopyWhenMissing(kConfigPath, kConfigTemplatePath)) Fatal("读取配置文件失败：", error);
  if (Error error = Config().Load(kConfigPath)) Fatal("读取配置文件失败：", error);
}

void InitStorage() {
  init_db();
  init_conf();

  auto opened = db::Database::Open(kDatabasePath);
  if (opened.error) {
    std::cout << opened.error.message() << std::endl;
    std::exit(1);
  }
  std::cout << "Database connection succeeded!" << std::endl;
  db::SetHandle(opened.value);

  db::Database::Lease lease = [&]() {
    try {
      return db::Handle().Acquire();
    } catch (const std::exception& e) {
      FatalLog(std::string("Failed to get SQL DB: ") + e.what());
    }
  }();
  // Two copies started together both get here before the single-copy guard. Switching the
  // journal needs the database to itself, and SQLite answers "locked" at once, without its
  // busy timeout, when two connections would otherwise wait on each other; short retries,
  // for up to five seconds, let the first finish.
  for (int attempt = 1;; ++attempt) {
    try {
      lease->Exec("PRAGMA journal_mode=WAL;");
      break;
    } catch (const std::exception& e) {
      if (attempt == kWalAttempts) FatalLog(std::string("Failed to enable WAL mode: ") + e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  try {
    // Every pooled connection sets the same cache size when it opens; this is the first.
    lease->Exec("PRAGMA cache_size=" + std::to_string(db::Database::kCacheSizePages) + ";");
  } catch (const std::exception& e) {
    FatalLog(std::string("Failed to set cache size: ") + e.what());
  }
  try {
    // Databases made before the task details existed lack the index their pages read by.
    lease->Exec(R"(CREATE INDEX IF NOT EXISTS "idx_vx_datas_task_id" ON "vx_datas" ("task_id", "id");)");
  } catch (const std::exception& e) {
    // The pages still work without it, only slower.
    std::cout << "create index: " << e.what() << std::endl;
  }
}

}  // namespace vexilo
