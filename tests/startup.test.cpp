// Start-up of storage, on the real executable in a prepared working folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <httplib.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "support/foreign_account.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/sandbox.h"

using namespace vexilo;

namespace {

// The tests below share one instance name, so a client left running by one test would make the
// next test's client end as a second copy. Each test therefore sees its client end before it
// finishes.
const std::map<std::string, std::string> kEnv = {{"VEXILO_INSTANCE_NAME", "vexilo-startup-test"},
                                                 {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

// Runs the client until it has started (or ended) and stops it as a user would; returns the
// exit status. The headless line comes once start-up is over and Ctrl+C is waited for.
int RunUntilStarted(test::Process& client) {
  // The result of the wait is left aside on purpose: a client that ended early keeps its own exit
  // status, and one that never printed the line is still stopped and judged by its status.
  test::WaitFor(
      [&] { return !client.Running() || client.Stdout().find("is running without a window") != std::string::npos; },
      std::chrono::seconds(20));
  if (client.Running()) client.Signal(SIGTERM);
  return client.Wait(std::chrono::seconds(20));
}

// Opening read-only keeps the check from creating or changing the file. If the file is missing or
// unreadable, no row comes back and the empty string fails the caller's comparison. WAL mode is
// recorded in the file itself, so it can be read after the client has gone.
std::string JournalMode(const std::filesystem::path& db) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &stmt, nullptr);
  std::string mode;
  // The text belongs to the statement and dies with it, so it is copied before the finalize.
  if (sqlite3_step(stmt) == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return mode;
}

TEST(Startup, FirstStartCopiesBothTemplatesByteForByte) {
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  // Both templates are read before the client runs, so the comparison is with what the start was
  // given.
  std::string db_template = test::ReadFile(work / "data/db/vexilo_simple.db3");
  std::string config_template = test::ReadFile(work / "data/config.simple.toml");
  // Snapshot the live files right after the copy: later the database is switched to WAL.
  test::Process client(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
  EXPECT_EQ(RunUntilStarted(client), 0) << client.Stdout() << client.Stderr();
  EXPECT_NE(client.Stdout().find("Database connection succeeded!\n"), std::string::npos);
  EXPECT_EQ(test::ReadFile(work / "data/config.toml"), config_template);
  std::string live_db = test::ReadFile(work / "data/db/vexilo.db3");
  // The sizes must agree before the loop, which indexes both strings by the length of the live
  // one.
  ASSERT_EQ(live_db.size(), db_template.size());
  // The header's write/read version bytes (18, 19) record the WAL switch; all else is the copy.
  for (size_t i = 0; i < live_db.size(); ++i) {
    // Bytes 24 to 27 hold SQLite's change counter, and 92 to 99 the counter value and library
    // version of the last write. Switching to WAL writes these too, so they may differ from the
    // template along with 18 and 19.
    if (i == 18 || i == 19 || (i >= 24 && i < 28) || (i >= 92 && i < 100)) continue;
    ASSERT_EQ(live_db[i], db_template[i]) << "byte " << i;
  }
  EXPECT_EQ(JournalMode(work / "data/db/vexilo.db3"), "wal");
  for (const char* file : {"data/config.toml", "data/db/vexilo.db3"}) {
    struct stat info {};
    ASSERT_EQ(::stat((work / file).c_str(), &info), 0);
    // Both live files must be readable and writable by their owner alone, whatever mode the
    // templates have.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

TEST(Startup, PresentFilesAreUsedAndTemplatesNeverOpened) {
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  // The template serves as a valid database and is then removed with the other one, so a start
  // that still reached for either would fail.
  std::filesystem::copy_file(work / "data/db/vexilo_simple.db3", work / "data/db/vexilo.db3");
  // This line differs from the template's text, so replacing or rewriting the file would show in
  // the last check.
  test::WriteFile(work / "data/config.toml", "http_proxy = \"keep\"\n");
  std::filesystem::remove(work / "data/db/vexilo_simple.db3");
  std::filesystem::remove(work / "data/config.simple.toml");
  test::Process client(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
  EXPECT_EQ(RunUntilStarted(client), 0) << client.Stdout() << client.Stderr();
  EXPECT_EQ(test::ReadFile(work / "data/config.toml"), "http_proxy = \"keep\"\n");
}

// A database file of no bytes holds nothing: the start copies the template over it.
TEST(Startup, AnEmptyDatabaseFileStartsFromTheTemplate) {
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  test::WriteFile(work / "data/db/vexilo.db3", "");
  test::Process client(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
  EXPECT_EQ(RunUntilStarted(client), 0) << client.Stdout() << client.Stderr();
  // SQLite's header opens with these 15 characters and a zero byte; the comparison stops before
  // the zero.
  EXPECT_EQ(test::ReadFile(work / "data/db/vexilo.db3").substr(0, 15), "SQLite format 3");
  EXPECT_EQ(JournalMode(work / "data/db/vexilo.db3"), "wal");
}

TEST(Startup, FatalFailuresEndWithStatusOne) {
  // Each case spoils a fresh working folder in one way, and the client must then end by itself
  // with status 1 and name the cause on standard output.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* message;
  } cases[] = {
      {"invalid toml",
       [](const std::filesystem::path& w) { test::WriteFile(w / "data/config.toml", "http_proxy = \n"); },
       "读取配置文件失败："},
      {"no database and no template",
       [](const std::filesystem::path& w) {
         std::filesystem::remove(w / "data/db/vexilo_simple.db3");
         // The configuration is never looked at: an invalid one makes no difference.
         test::WriteFile(w / "data/config.toml", "broken = \n");
       },
       "读取数据库失败：open data/db/vexilo_simple.db3: No such file or directory"},
      {"no data/db folder",
       [](const std::filesystem::path& w) { std::filesystem::remove_all(w / "data/db"); },
       "读取数据库失败："},
      {"database is not a database",
       [](const std::filesystem::path& w) { test::WriteFile(w / "data/db/vexilo.db3", std::string(2048, 'z')); },
       "file is not a database"},
      {"database of another program",
       [](const std::filesystem::path& w) {
         // Opening creates a sound SQLite file, so this case passes the check that the file is a
         // database and is turned away only for the tables it lacks.
         sqlite3* handle = nullptr;
         sqlite3_open((w / "data/db/vexilo.db3").c_str(), &handle);
         sqlite3_exec(handle, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr);
         sqlite3_close(handle);
       },
       "读取数据库失败：data/db/vexilo.db3 lacks the client's tables"},
      {"configuration is a folder",
       [](const std::filesystem::path& w) { std::filesystem::create_directory(w / "data/config.toml"); },
       "读取配置文件失败：open data/config.toml: not a regular file"},
  };
  for (const auto& c : cases) {
    test::Sandbox work;
    test::PrepareWorkingFolder(work.path());
    // This comes after the folder is prepared, because the cases remove or add to what is already
    // there.
    c.prepare(work.path());
    test::Process client(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
    // No signal is sent: a client that kept running despite the fault would fail here when the
    // wait runs out.
    EXPECT_EQ(client.Wait(std::chrono::seconds(20)), 1) << c.name;
    EXPECT_NE(client.Stdout().find(c.message), std::string::npos) << c.name << ": " << client.Stdout();
    // This holds for the configuration cases too. Together with the case that has both files at
    // fault and reports the database, it fixes the order: database first, then configuration, and
    // the success line only after both.
    EXPECT_EQ(client.Stdout().find("Database connection succeeded!"), std::string::npos) << c.name;
  }
  // The invalid configuration is not replaced by the template.
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  test::WriteFile(work / "data/config.toml", "x = \n");
  test::Process client(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
  EXPECT_EQ(client.Wait(std::chrono::seconds(20)), 1);
  EXPECT_EQ(test::ReadFile(work / "data/config.toml"), "x = \n");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The package's layout under a prefix: the program (and any module it loads from its folder) in
// lib/vexilo-client, started through the relative link in bin/, the templates in share/.
fs::path InstallLikeThePackage(const fs::path& prefix) {
  // The build folder holds the executable with its modules and templates beside it, and all that
  // is installed is taken from there.
  fs::path stage = test::ClientExecutable().parent_path();
  fs::create_directories(prefix / "lib/vexilo-client");
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/vexilo-client");
  // The program is copied and not linked, so that its real location lies under the prefix and not
  // in the build folder.
  fs::copy_file(test::ClientExecutable(), prefix / "lib/vexilo-client/vexilo-client");
  for (const auto& entry : fs::directory_iterator(stage)) {
    if (entry.is_regular_file() && entry.path().extension() == ".so") {
      fs::copy_file(entry.path(), prefix / "lib/vexilo-client" / entry.path().filename());
    }
  }
  // A relative target is resolved from the folder that holds the link: from bin, ../lib leads to
  // the prefix's own lib, so the tree works under whatever prefix it is given.
  fs::create_symlink("../lib/vexilo-client/vexilo-client", prefix / "bin/vexilo-client");
  fs::copy_file(stage / "data/config.simple.toml", prefix / "share/vexilo-client/config.simple.toml");
  fs::copy_file(stage / "data/db/vexilo_simple.db3", prefix / "share/vexilo-client/vexilo_simple.db3");
  // The link is returned and not the file behind it, so the test starts the program the way a user
  // would and covers finding the templates from there.
  return prefix / "bin/vexilo-client";
}

// The mask keeps the set-id and sticky bits as well, so a comparison with 0700 also shows that
// none of them is set. If stat fails, the zeroed structure gives 0, which matches no expected
// mode.
unsigned Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(Startup, InstalledCopyWorksInTheUsersDataFolder) {
  test::Sandbox box;
  // An arbitrary prefix shows that the program finds its templates from its own location and not
  // from a fixed path.
  fs::path program = InstallLikeThePackage(box / "opt/somewhere");
  fs::create_directories(box / "home");
  fs::create_directories(box / "cwd");
  auto env = kEnv;
  env["HOME"] = (box / "home").string();
  // An empty XDG_DATA_HOME must count as unset, which puts the data under .local/share in HOME.
  env["XDG_DATA_HOME"] = "";

  test::Process client(program, {"--headless"}, box / "cwd", env);
  EXPECT_EQ(RunUntilStarted(client), 0) << client.Stdout() << client.Stderr();
  fs::path folder = box / "home/.local/share/vexilo-client";
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder / "logs"), 0700u);
  EXPECT_EQ(Mode(folder / "data/config.toml"), 0600u);
  EXPECT_EQ(Mode(folder / "data/db/vexilo.db3"), 0600u);
  EXPECT_EQ(test::ReadFile(folder / "data/config.toml"),
            test::ReadFile(box / "opt/somewhere/share/vexilo-client/config.simple.toml"));
  EXPECT_EQ(JournalMode(folder / "data/db/vexilo.db3"), "wal");
  // The folder the program was started from must stay untouched, unlike in the tests where the
  // working folder itself holds the data.
  EXPECT_TRUE(fs::is_empty(box / "cwd"));

  // Without a HOME there is nowhere to keep the data: a clear message, and nothing starts.
  env["HOME"] = "";
  test::Process homeless(program, {"--headless"}, box / "cwd", env);
  EXPECT_EQ(homeless.Wait(std::chrono::seconds(20)), 1);
  // This message is looked for on standard error, whereas the storage failures above are looked
  // for on standard output.
  EXPECT_NE(homeless.Stderr().find("HOME is not set"), std::string::npos) << homeless.Stderr();
  EXPECT_EQ(homeless.Stdout().find("Database connection succeeded!"), std::string::npos);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The string may hold several statements separated by semicolons; SQLite runs them in turn and
// stops at the first that fails. A failed open leaves only this helper, and the calling test goes
// on with the failure recorded.
void Exec(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  // The pointer stays null when all went well, and sqlite3_free accepts that.
  sqlite3_free(error);
  sqlite3_close(handle);
}

// Gives the first column of the first row as text. No row, a NULL value and a statement that
// cannot be prepared all give the empty string, so callers should compare with a value that is not
// empty.
std::string QueryOne(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr);
  std::string value;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return value;
}

TEST(Startup, ADatabaseThatCannotBeWrittenEndsTheStart) {
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  const fs::path db = work / "data/db/vexilo.db3";
  fs::copy_file(work / "data/db/vexilo_simple.db3", db);
  // In WAL mode a writer does not block readers, so the client can still open and read the
  // database and fails only when it tries to write.
  Exec(db, "PRAGMA journal_mode=WAL");
  // Another program holds the write lock for longer than the start waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write and
  // leave the client free to go ahead.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  test::Process client(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
  // The limit has to be longer than the time the client itself waits for the lock. The lock is
  // released only after this returns, since an earlier release would let the start succeed.
  EXPECT_EQ(client.Wait(std::chrono::seconds(40)), 1);
  EXPECT_NE(client.Stdout().find("写入数据库失败：data/db/vexilo.db3 cannot be written"), std::string::npos)
      << client.Stdout();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST(Startup, StopSignalLetsUploadsInFlightFinishAndLeavesNoTemporaryFile) {
  // A host that takes three seconds over each upload.
  std::atomic<int> received{0};
  // The handler runs on the server's thread and holds a reference to the counter, which is why the
  // counter is atomic and declared before the host, so that it outlives it.
  test::LoopbackServer host([&received](httplib::Server& server) {
    server.Post("/upload", [&received](const httplib::Request&, httplib::Response& res) {
      // Counting comes before the sleep, so a count above zero means that an upload is being held
      // and has not been answered yet.
      ++received;
      std::this_thread::sleep_for(std::chrono::seconds(3));
      res.set_content(R"({"code":200,"data":{"relative_path":"a.jpg","url":"http://h/i/a.jpg",)"
                      R"("thumbnail_url":"http://h/t/a.jpg","image_width":5,"image_height":5,"client_name":"t",)"
                      R"("imgid":"x","delete":"http://h/d/x"}})",
                      "application/json");
    });
  });
  test::Sandbox work;
  test::PrepareWorkingFolder(work.path());
  const fs::path db = work / "data/db/vexilo.db3";
  fs::copy_file(work / "data/db/vexilo_simple.db3", db);
  test::WriteFile(work / "photo.jpg", "\xff\xd8\xff\xe0 not decoded in off mode");
  // Task number 1 is the row inserted just before, which holds as long as the template has no
  // tasks of its own. The file lies inside the task's folder, and its row is what the client will
  // pick up for upload.
  Exec(db, "INSERT INTO vx_tasks (path, number) VALUES ('" + work.path().string() + "', 1);"
           "INSERT INTO vx_datas (task_id, full_path) VALUES (1, '" + (work / "photo.jpg").string() + "')");
  // The upload address points at the slow host above, and with compression off the bytes of the
  // photo need not form a real picture.
  test::WriteFile(work / "data/config.toml", "[api]\napi = \"" + host.Url("/upload") +
                                                 "\"\nuid = \"u\"\ntoken = \"t\"\n[compress]\nmode = \"off\"\n"
                                                 "[upload]\nkeep_location = true\n");
  // What a killed run left in the private temporary folder.
  fs::create_directories(work / "data/tmp");
  test::WriteFile(work / "data/tmp/left-over.jpg", "x");

  test::Process client(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
  ASSERT_TRUE(test::WaitFor([&] { return client.Stdout().find("is running without a window") != std::string::npos; },
                            std::chrono::seconds(20)))
      << client.Stdout() << client.Stderr();
  struct stat info {};
  ASSERT_EQ(::stat((work / "data/tmp").c_str(), &info), 0);
  // The folder was made above with ordinary permissions, so 0700 shows that the start tightens an
  // existing folder as well as emptying it.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(work / "data/tmp"));

  // A file of the running client's: a second start must leave its temporary folder alone.
  test::WriteFile(work / "data/tmp/in-flight.jpg", "x");

  // The first tick comes within 30 seconds; the signal arrives while the host holds the upload.
  ASSERT_TRUE(test::WaitFor([&] { return received.load() > 0; }, std::chrono::seconds(35)));
  // The second copy runs while the upload is held and uses up part of its three seconds. A second
  // copy is expected to take at least 900 ms, so at most about two seconds are left for the signal
  // to arrive in time.
  test::Process second(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
  EXPECT_EQ(second.Wait(std::chrono::seconds(15)), 0) << second.Stdout() << second.Stderr();
  EXPECT_TRUE(fs::exists(work / "data/tmp/in-flight.jpg"));
  client.Signal(SIGTERM);
  // The limit leaves room for the rest of the host's delay and for storing the result.
  EXPECT_EQ(client.Wait(std::chrono::seconds(15)), 0) << client.Stdout() << client.Stderr();
  // State and address are joined into one value, so a single comparison covers both. The address
  // comes from the host's answer, so finding it shows that the client received the answer and
  // stored it before it ended.
  EXPECT_EQ(QueryOne(db, "SELECT state || ' ' || url FROM vx_datas"), "2 http://h/i/a.jpg");
}

// Another account on either loopback address of the client's port would be taken for the
// client by the page, a browser and the upload command: the client does not start, and says
// which address and whose.
TEST(Startup, APortHeldByAnotherAccountStopsTheStart) {
  if (!test::CanActAsAnotherAccount()) GTEST_SKIP() << "needs root, to listen as another account";
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // The listener must hold the port before the client starts, and it goes away at the end of the
    // round, before the next address is tried.
    test::ForeignListener other(host, 11280);
    if (other.port() < 0 && host == "::1") {
      std::cout << "no IPv6 loopback here: [::1] not tried" << std::endl;
      continue;
    }
    ASSERT_EQ(other.port(), 11280) << "port 11280 is taken";
    test::Sandbox work;
    test::PrepareWorkingFolder(work.path());
    test::Process client(test::ClientExecutable(), {"--headless"}, work.path(), kEnv);
    EXPECT_EQ(client.Wait(std::chrono::seconds(20)), 1) << client.Stdout() << client.Stderr();
    // An IPv6 address is put in brackets so that its colons cannot be confused with the one before
    // the port.
    const std::string address = host == "::1" ? "[::1]:11280" : "127.0.0.1:11280";
    EXPECT_NE(client.Stderr().find("listen tcp " + address + ": address already in use, held by "),
              std::string::npos)
        << client.Stderr();
    EXPECT_NE(client.Stderr().find("uid " + std::to_string(test::kOtherUid)), std::string::npos) << client.Stderr();
    EXPECT_EQ(client.Stdout().find("is running without a window"), std::string::npos) << client.Stdout();
  }
}

}  // namespace
