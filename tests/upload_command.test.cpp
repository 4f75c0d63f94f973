// `vexilo-client upload`, the command editors call, on the staged executable: without the
// client running it does the work itself; with the client running it hands the paths to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <httplib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/time_format.h"
#include "devhost.h"
#include "support/env_var.h"
#include "support/fixtures.h"
#include "support/foreign_account.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/test_database.h"

using namespace vexilo;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUid = "uid-cmd";
constexpr const char* kToken = "token-cmd";

const std::map<std::string, std::string> kEnv = {{"VEXILO_INSTANCE_NAME", "vexilo-upload-command-test"},
                                                 {"DISPLAY", ""},
                                                 {"WAYLAND_DISPLAY", ""},
                                                 {"http_proxy", ""},
                                                 {"HTTP_PROXY", ""},
                                                 {"no_proxy", ""}};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Serving() {
  httplib::Client client("127.0.0.1", 11280);
  client.set_connection_timeout(1);
  auto answer = client.Get("/api/task/list");
  return answer && answer->status == 200;
}

class UploadCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(host_.Start("127.0.0.1", 0), 0);
    test::PrepareWorkingFolder(work_.path());
    test::WriteFile(work_ / "data/config.toml", "http_proxy = \"\"\n[api]\napi = \"" + host_.UploadUrl() +
                                                    "\"\nuid = \"" + kUid + "\"\ntoken = \"" + kToken + "\"\n");
    for (const fs::path& folder : {work_ / "pics", mine_ / "pics"}) {
      fs::create_directories(folder);
      test::WriteFile(folder / "one.png", test::MakePng(12, 9));
      test::WriteFile(folder / "two.jpg", test::MakeJpeg(30, 20));
      test::WriteFile(folder / "notes.png", "not an image\n");
    }
  }

  // Runs the command in `cwd` and waits for it.
  int Run(const std::vector<std::string>& args, const fs::path& cwd, std::string* out, std::string* err,
          const std::map<std::string, std::string>& more_env = {}) {
    std::vector<std::string> all = {"upload"};
    all.insert(all.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = kEnv;
    env["TMPDIR"] = temp_.path().string();
    for (const auto& [name, value] : more_env) env[name] = value;
    test::Process command(test::ClientExecutable(), all, cwd, env);
    const int status = command.Wait(std::chrono::seconds(120));
    *out = command.Stdout();
    *err = command.Stderr();
    return status;
  }

  fs::path Today() const { return work_ / "data/quick" / LocalTimeText("%Y-%m-%d"); }
  std::string Sql(const std::string& sql) const { return test::QueryDatabase(work_ / "data/db/vexilo.db3", sql); }

  test::Sandbox host_files_;
  devhost::DevHost host_{{host_files_ / "host", kUid, kToken}};
  test::Sandbox work_;
  test::Sandbox mine_;
  test::Sandbox temp_;  // the system's temporary folder, for the command
};

TEST_F(UploadCommand, UsageErrorsEndWithStatusTwoAndTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--format", "markdown"},
      {"--bogus", "one.png"},
      {"--format", "csv", "one.png"},
      {"--format=sideways", "one.png"},
      {"one.png", "--format"},
  };
  for (const auto& args : cases) {
    std::string out, err;
    EXPECT_EQ(Run(args, work_.path(), &out, &err), 2) << testing::PrintToString(args);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("usage: vexilo-client"), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(work_ / "data/db/vexilo.db3")) << "nothing started";

  for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"}, {"upload", "--help"}}) {
    test::Process shown(test::ClientExecutable(), help, work_.path(), kEnv);
    EXPECT_EQ(shown.Wait(), 0);
    EXPECT_NE(shown.Stdout().find("--headless"), std::string::npos) << shown.Stdout();
    EXPECT_NE(shown.Stdout().find("upload [--format FORMAT] FILE..."), std::string::npos) << shown.Stdout();
  }
}

// Without the client (nothing answers on its port), the command works on the data folder
// itself, here the working folder of the staged copy: standard output holds the links and
// nothing else.
TEST_F(UploadCommand, WithoutTheClientItUploadsItselfAndPrintsOnlyTheLinks) {
  ASSERT_FALSE(Serving()) << "a client runs on port 11280";
  std::string out, err;
  // Relative names are taken from the command's own folder.
  int status = Run({"pics/one.png", (mine_ / "pics/two.jpg").string(), "pics/notes.png", "pics/gone.png"},
                   work_.path(), &out, &err);
  EXPECT_EQ(status, 1) << out << err;
  const std::vector<std::string> links = Lines(out);
  ASSERT_EQ(links.size(), 2u) << out << err;
  EXPECT_EQ(test::ServedBy(host_.BaseUrl(), links[0]), test::ReadFile(Today() / "one.png"));
  EXPECT_EQ(test::ServedBy(host_.BaseUrl(), links[1]), test::ReadFile(Today() / "two.jpg"));
  EXPECT_NE(err.find("pics/notes.png: 不是 JPEG、PNG、GIF、WebP 或 BMP 图片\n"), std::string::npos) << err;
  EXPECT_NE(err.find("pics/gone.png: 文件不存在\n"), std::string::npos) << err;
  // Start-up lines go to standard error.
  EXPECT_NE(err.find("Database connection succeeded!"), std::string::npos) << err;
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas WHERE state = 2"), "2");
  EXPECT_EQ(Sql("SELECT path FROM vx_tasks"), Today().string());

  status = Run({"--format", "markdown", (mine_ / "pics/one.png").string()}, work_.path(), &out, &err);
  EXPECT_EQ(status, 0) << out << err;
  ASSERT_EQ(Lines(out).size(), 1u) << out;
  // Kept as a numbered copy, linked under the name it was given.
  EXPECT_EQ(Lines(out)[0].rfind("![one](" + host_.BaseUrl(), 0), 0u) << out;
  EXPECT_TRUE(fs::is_regular_file(Today() / "one (2).png"));
  // The run's own temporary folder is gone, and the client's was never used: a client started
  // meanwhile empties it.
  EXPECT_TRUE(fs::is_empty(temp_.path()));
  EXPECT_FALSE(fs::exists(work_ / "data/tmp"));
}

// With the client running, the command hands the paths to it, from whatever folder it is
// called in. Uses port 11280.
TEST_F(UploadCommand, WithTheClientRunningTheClientUploads) {
  test::Process client(test::ClientExecutable(), {"--headless"}, work_.path(), kEnv);
  ASSERT_TRUE(test::WaitFor(Serving, std::chrono::seconds(20))) << client.Stdout() << client.Stderr();
  std::string out, err;
  const int status = Run({"--format=bbcode", "pics/two.jpg", "pics/notes.png", "pics/one.png"}, mine_.path(), &out,
                         &err);
  EXPECT_EQ(status, 1) << out << err;
  const std::vector<std::string> links = Lines(out);
  ASSERT_EQ(links.size(), 2u) << out << err;
  EXPECT_EQ(links[0].rfind("[img]" + host_.BaseUrl(), 0), 0u) << out;
  EXPECT_EQ(err, "pics/notes.png: 不是 JPEG、PNG、GIF、WebP 或 BMP 图片\n");
  // The client did the work: its access log has the request, its folder the images.
  EXPECT_NE(client.Stdout().find("POST    \"/api/upload\""), std::string::npos) << client.Stdout();
  EXPECT_TRUE(fs::is_regular_file(Today() / "two.jpg"));
  EXPECT_TRUE(fs::is_regular_file(Today() / "one.png"));

  std::string all_out, all_err;
  EXPECT_EQ(Run({(mine_ / "pics/one.png").string()}, mine_.path(), &all_out, &all_err), 0) << all_err;
  EXPECT_EQ(Lines(all_out).size(), 1u);
  EXPECT_EQ(all_err, "");

  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(std::chrono::seconds(15)), 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas WHERE state = 2"), "3");
}

// The command speaks its locale's language: its help, and the reasons of files that failed,
// whether it works alone or the running client does the work, which it asks for that language.
TEST_F(UploadCommand, HelpAndReasonsFollowTheLocale) {
  const struct {
    const char* lang;
    const char* help;
    const char* reason;
  } cases[] = {
      {"en_US.UTF-8", "  --help           show this text\n", "pics/notes.png: Not a JPEG, PNG, GIF, WebP or BMP image\n"},
      {"zh_CN.UTF-8", "  --help           显示本说明\n", "pics/notes.png: 不是 JPEG、PNG、GIF、WebP 或 BMP 图片\n"},
  };
  auto locale = [](const char* lang) {
    std::map<std::string, std::string> env = kEnv;
    for (const char* unset : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env[unset] = "";
    env["LANG"] = lang;
    return env;
  };
  ASSERT_FALSE(Serving()) << "a client runs on port 11280";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    test::Process shown(test::ClientExecutable(), {"--help"}, work_.path(), locale(c.lang));
    EXPECT_EQ(shown.Wait(), 0);
    EXPECT_NE(shown.Stdout().find(c.help), std::string::npos) << shown.Stdout();
    EXPECT_EQ(shown.Stdout().rfind("usage: vexilo-client", 0), 0u) << shown.Stdout();
    std::string out, err;
    EXPECT_EQ(Run({"pics/notes.png"}, work_.path(), &out, &err, locale(c.lang)), 1) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }

  // The running client answers in each command's language, whatever its own.
  test::Process client(test::ClientExecutable(), {"--headless"}, work_.path(), locale("zh_CN.UTF-8"));
  ASSERT_TRUE(test::WaitFor(Serving, std::chrono::seconds(20))) << client.Stdout() << client.Stderr();
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(Run({"pics/notes.png"}, mine_.path(), &out, &err, locale(c.lang)), 1) << err;
    EXPECT_EQ(err, c.reason);
  }
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(std::chrono::seconds(15)), 0);
}

// Another account's program on the client's port must be sent nothing, not even a path: the
// command works alone and says why.
TEST_F(UploadCommand, AServerOfAnotherAccountOnThePortIsSentNothing) {
  if (!test::CanActAsAnotherAccount()) GTEST_SKIP() << "needs root, to listen as another account";
  test::ForeignListener other("127.0.0.1", 11280);
  ASSERT_EQ(other.port(), 11280) << "port 11280 is taken";
  std::string out, err;
  EXPECT_EQ(Run({(mine_ / "pics/one.png").string()}, work_.path(), &out, &err), 0) << out << err;
  ASSERT_EQ(Lines(out).size(), 1u) << out << err;
  EXPECT_EQ(test::ServedBy(host_.BaseUrl(), Lines(out)[0]), test::ReadFile(Today() / "one.png"));
  EXPECT_NE(err.find("127.0.0.1:11280 is held by "), std::string::npos) << err;
  EXPECT_NE(err.find("uid " + std::to_string(test::kOtherUid)), std::string::npos) << err;
  EXPECT_EQ(other.Finish(), 0u);
}

}  // namespace
