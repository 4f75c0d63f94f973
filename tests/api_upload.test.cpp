// POST /api/upload over real loopback HTTP, with the development host behind it: images sent
// as files or named by path are kept in the day's folder, become rows of that folder's task and
// are uploaded inside the request.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/page_origin.h"
#include "base/temp_folder.h"
#include "base/time_format.h"
#include "devhost.h"
#include "model/config.h"
#include "pipeline/folder_job.h"
#include "pipeline/quick_upload.h"
#include "support/api_client.h"
#include "support/devhost_fixture.h"
#include "support/env_var.h"
#include "support/fixtures.h"
#include "support/photo_tags.h"
#include "support/process.h"
#include "support/loopback_server.h"

using namespace vexilo;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Part {
  std::string name;
  std::string file_name;  // empty: a text field
  std::string content;
};

const std::string kBoundary = "----vexilo-upload-test-7MA4YWxkTrZu0gW";

std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.file_name.empty()) {
      body += "; filename=\"" + part.file_name + "\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string Le16(int value) { return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)}; }
std::string Le32(uint32_t value) { return Le16(static_cast<int>(value & 0xFFFF)) + Le16(static_cast<int>(value >> 16)); }

// 1×1 images of the kinds the host takes besides JPEG and PNG.
std::string Gif() {
  return std::string("GIF89a") + Le16(1) + Le16(1) + std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff", 9) +
         std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 16);
}
std::string Bmp() {
  const std::string pixels("\x00\x00\xff\x00", 4);  // one red pixel, padded to 4 bytes
  std::string info = Le32(40) + Le32(1) + Le32(1) + Le16(1) + Le16(24) + Le32(0) + Le32(4) + Le32(2835) +
                     Le32(2835) + Le32(0) + Le32(0);
  return "BM" + Le32(14 + 40 + 4) + Le32(0) + Le32(14 + 40) + info + pixels;
}
std::string Webp() {
  // A lossless 1×1 image: signature byte, then width-1 and height-1 in 14 bits each.
  const std::string vp8l = std::string("\x2f\x00\x00\x00\x00", 5) + std::string("\x88\x88\x08\x00\x00\x00", 6);
  std::string chunk = "VP8L" + Le32(static_cast<uint32_t>(vp8l.size())) + vp8l;
  if (chunk.size() % 2) chunk += '\0';
  return "RIFF" + Le32(static_cast<uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

int64_t MtimeNs(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

size_t FilesIn(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class ApiUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(host_port_, 0);
    fs::create_directories(sandbox_ / "tmp");
    ASSERT_FALSE(UsePrivateTempFolder((sandbox_ / "tmp").string()));
  }

  static std::string HostConfig(const std::string& upload_url) {
    return "http_proxy = \"\"\n[api]\napi = \"" + upload_url + "\"\nuid = \"" + test::kHostUid + "\"\ntoken = \"" +
           test::kHostToken + "\"\n";
  }

  test::ApiAnswer Post(const std::vector<Part>& parts, std::vector<std::string> headers = {}) const {
    headers.push_back("Content-Type: multipart/form-data; boundary=" + kBoundary);
    return test::Send(api_->port(), {"POST", "/api/upload", Multipart(parts), headers});
  }

  std::string Sql(const std::string& sql) const { return api_->database().Query(sql); }
  fs::path Day(const std::string& date) const { return sandbox_ / "quick" / date; }
  fs::path Today() const { return Day(LocalTimeText("%Y-%m-%d", api_->clock().Now())); }
  std::string Served(const std::string& link) const { return test::ServedBy(host_.BaseUrl(), link); }

  test::NoProxyEnv no_proxy_;
  test::Sandbox sandbox_;
  devhost::DevHost host_{{sandbox_ / "host", test::kHostUid, test::kHostToken}};
  int host_port_ = host_.Start("127.0.0.1", 0);
  std::unique_ptr<test::ApiHarness> api_ = std::make_unique<test::ApiHarness>(
      HostConfig(host_.UploadUrl()), false, test::Options(1s, {}, (sandbox_ / "quick").string()));
};

TEST_F(ApiUpload, FilesAndPathsAreKeptInTheDaysFolderTaskAndAnsweredInOrder) {
  api_->clock().Set(test::LocalTime(2024, 5, 6, 23, 30, 0));
  const fs::path user_file = sandbox_ / "mine" / "holiday.jpg";
  fs::create_directories(user_file.parent_path());
  const std::string user_bytes = test::MakeJpeg(64, 48);
  test::WriteFile(user_file, user_bytes);
  fs::last_write_time(user_file, fs::file_time_type::clock::now() - 48h);
  const int64_t user_mtime = MtimeNs(user_file);

  const test::ApiAnswer answer = Post({{"files", "shot.png", test::MakePng(20, 10)},
                                       {"path", "", user_file.string()},
                                       {"files", "anim.gif", Gif()}},
                                      {"Origin: " + std::string(kPageOrigin)});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const nlohmann::json reply = answer.Json();
  ASSERT_EQ(reply["code"], 200) << answer.body;
  EXPECT_EQ(reply["msg"], "success");
  ASSERT_EQ(reply["data"].size(), 3u);
  const std::vector<std::string> names = {"shot.png", "holiday.jpg", "anim.gif"};
  const fs::path day = Day("2024-05-06");
  for (size_t i = 0; i < names.size(); ++i) {
    const nlohmann::json& item = reply["data"][i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(item["name"], names[i]);
    EXPECT_EQ(item["state"], 2);
    EXPECT_EQ(item["error"], "");
    EXPECT_EQ(item["link"], item["url"]);
    EXPECT_NE(item["thumbnail_url"], "");
    // What the host serves is the kept copy, as the pipeline made it ready.
    EXPECT_EQ(Served(item["url"]), test::ReadFile(day / names[i]));
  }
  // The user's file was only read.
  EXPECT_EQ(test::ReadFile(user_file), user_bytes);
  EXPECT_EQ(MtimeNs(user_file), user_mtime);

  // One task for the day's folder, by its absolute path, with a row per image.
  EXPECT_EQ(Sql("SELECT group_concat(path) FROM vx_tasks"), day.string());
  EXPECT_EQ(Sql("SELECT group_concat(full_path, '|') FROM (SELECT full_path FROM vx_datas ORDER BY id)"),
            (day / "shot.png").string() + "|" + (day / "holiday.jpg").string() + "|" + (day / "anim.gif").string());
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas WHERE task_id = (SELECT id FROM vx_tasks) AND state = 2 AND "
                "file_ino != 0"),
            "3");
  EXPECT_EQ(FilesIn(sandbox_ / "tmp"), 0u);

  // Later the same day: the same task, and a taken name is numbered.
  for (const char* expected : {"shot (2).png", "shot (3).png"}) {
    const nlohmann::json again = Post({{"files", "shot.png", test::MakePng(21, 10)}}).Json();
    ASSERT_EQ(again["code"], 200) << again.dump();
    EXPECT_EQ(again["data"][0]["name"], expected);
    EXPECT_TRUE(fs::is_regular_file(day / expected));
  }
  EXPECT_EQ(Sql("SELECT count(*) || ',' || (SELECT count(*) FROM vx_datas) FROM vx_tasks"), "1,5");

  // The next day has a folder and a task of its own.
  api_->clock().Set(test::LocalTime(2024, 5, 7, 0, 30, 0));
  ASSERT_EQ(Post({{"files", "shot.png", test::MakePng(22, 10)}}).Json()["code"], 200);
  EXPECT_TRUE(fs::is_regular_file(Day("2024-05-07") / "shot.png"));
  EXPECT_EQ(Sql("SELECT group_concat(path, '|') FROM (SELECT path FROM vx_tasks ORDER BY id)"),
            day.string() + "|" + Day("2024-05-07").string());
}

TEST_F(ApiUpload, LinksComeInTheFormatAskedFor) {
  ASSERT_FALSE(api_->client().config().SetAndSave({{"links.template", "<$name.$ext> $url"}}));
  struct Case {
    std::string format;
    std::string file_name;
    std::string expected;  // URL stands for the address
  } cases[] = {
      {"", "plain.png", "URL"},
      {"url", "a.png", "URL"},
      {"markdown", "cat [1].png", "![cat \\[1\\]](URL)"},
      {"html", "a<b>&c.png", "<img src=\"URL\" alt=\"a&lt;b&gt;&amp;c\">"},
      {"bbcode", "b.png", "[img]URL[/img]"},
      {"custom", "c.d.png", "<c.d.png> URL"},
  };
  int width = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<Part> parts = {{"files", c.file_name, test::MakePng(width++, 8)}};
    if (!c.format.empty()) parts.push_back({"format", "", c.format});
    const nlohmann::json reply = Post(parts).Json();
    ASSERT_EQ(reply["code"], 200) << reply.dump();
    const std::string url = reply["data"][0]["url"];
    std::string expected = c.expected;
    expected.replace(expected.find("URL"), 3, url);
    EXPECT_EQ(reply["data"][0]["link"], expected);
  }
  // A format of no link is refused before anything is kept.
  const nlohmann::json csv = Post({{"files", "e.png", test::MakePng(4, 4)}, {"format", "", "csv"}}).Json();
  EXPECT_EQ(csv["code"], 500);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), std::to_string(std::size(cases)));
}

// A name taken that day numbers the kept copy, not the image: its links, in the answer, in the
// day's task (the details drawer's copy and export) and in the history, carry the name the user
// gave.
TEST_F(ApiUpload, AnImageUploadedTwiceOnADayKeepsItsOwnNameInItsLinks) {
  std::vector<std::string> urls;
  for (const char* kept : {"cli_a.jpg", "cli_a (2).jpg"}) {
    SCOPED_TRACE(kept);
    const nlohmann::json reply =
        Post({{"files", "cli_a.jpg", test::MakeJpeg(32 + static_cast<int>(urls.size()), 24)}, {"format", "", "markdown"}})
            .Json();
    ASSERT_EQ(reply["code"], 200) << reply.dump();
    const nlohmann::json& item = reply["data"][0];
    EXPECT_EQ(item["name"], kept);
    EXPECT_TRUE(fs::is_regular_file(Today() / kept));
    urls.push_back(item["url"]);
    EXPECT_EQ(item["link"], "![cli_a](" + urls.back() + ")");
  }

  const std::string task = Sql("SELECT id FROM vx_tasks");
  const test::ApiAnswer exported = api_->Get("/api/task/export?task_id=" + task + "&format=markdown");
  EXPECT_EQ(exported.body, "![cli_a](" + urls[0] + ")\n![cli_a](" + urls[1] + ")\n");
  const nlohmann::json page = api_->Get("/api/task/images?task_id=" + task + "&format=html").Json();
  ASSERT_EQ(page["data"].size(), 2u) << page.dump();
  EXPECT_EQ(page["data"][1]["name"], "cli_a (2).jpg");
  EXPECT_EQ(page["data"][1]["link"], "<img src=\"" + urls[1] + "\" alt=\"cli_a\">");

  const nlohmann::json history = api_->Get("/api/history?format=markdown").Json();
  ASSERT_EQ(history["data"]["items"].size(), 2u) << history.dump();
  EXPECT_EQ(history["data"]["items"][0]["name"], "cli_a (2).jpg");
  for (const nlohmann::json& item : history["data"]["items"]) {
    EXPECT_EQ(item["link"], "![cli_a](" + item["url"].get<std::string>() + ")");
  }
}

// Each refused item carries its reason, and nothing of it is kept or sent; the others go on.
TEST_F(ApiUpload, RefusedItemsAreNeitherKeptNorSent) {
  const fs::path mine = sandbox_ / "mine";
  fs::create_directories(mine / "folder.png");
  test::WriteFile(mine / "notes.png", "just some text, not an image\n");
  test::WriteFile(mine / "bmw.bmp", "BMW service notes, 12 pages, and more text after them\n");
  std::string big = test::MakePng(4, 4);
  big.resize(static_cast<size_t>(15 * 1024 * 1024 + 1), '\0');
  test::WriteFile(mine / "big.png", big);
  test::WriteFile(mine / "pixel.dat", Bmp());
  ASSERT_EQ(::mkfifo((mine / "pipe.png").c_str(), 0600), 0);

  struct Case {
    Part part;
    std::string name;
    std::string error;  // "" when uploaded
  } cases[] = {
      {{"files", "notes.png", "just some text\n"}, "notes.png", "不是 JPEG、PNG、GIF、WebP 或 BMP 图片"},
      {{"path", "", (mine / "notes.png").string()}, "notes.png", "不是 JPEG、PNG、GIF、WebP 或 BMP 图片"},
      {{"path", "", (mine / "bmw.bmp").string()}, "bmw.bmp", "不是 JPEG、PNG、GIF、WebP 或 BMP 图片"},
      {{"path", "", "/etc/passwd"}, "passwd", "不是 JPEG、PNG、GIF、WebP 或 BMP 图片"},
      {{"path", "", "mine/notes.png"}, "notes.png", "不是绝对路径"},
      {{"path", "", (mine / "gone.png").string()}, "gone.png", "文件不存在"},
      {{"path", "", (mine / "folder.png").string()}, "folder.png", "不是普通文件"},
      {{"path", "", (mine / "pipe.png").string()}, "pipe.png", "不是普通文件"},
      // The system would open the image before the NUL.
      {{"path", "", (mine / "pixel.dat").string() + std::string("\0.png", 5)}, "pixel.dat_.png", "路径中含有空字符"},
      {{"path", "", (mine / "big.png").string()}, "big.png", "文件超过 15 MiB"},
      {{"files", "big.png", big}, "big.png", "文件超过 15 MiB"},
      // The content decides, not the name.
      {{"path", "", (mine / "pixel.dat").string()}, "pixel.dat", ""},
      {{"files", "moving", Webp()}, "moving", ""},
      {{"files", "../../escape.png", test::MakeJpeg(8, 8)}, "escape.png", ""},
  };
  std::vector<Part> parts;
  for (const Case& c : cases) parts.push_back(c.part);
  const test::ApiAnswer answer = Post(parts);
  const nlohmann::json reply = answer.Json();
  ASSERT_EQ(reply["code"], 500) << answer.body;
  EXPECT_EQ(reply["msg"], "11 张图片上传失败");
  ASSERT_EQ(reply["data"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const nlohmann::json& item = reply["data"][i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(item["name"], cases[i].name);
    EXPECT_EQ(item["error"], cases[i].error);
    EXPECT_EQ(item["state"], cases[i].error.empty() ? 2 : 1);
    EXPECT_EQ(item["link"] == "", !cases[i].error.empty());
  }
  EXPECT_EQ(host_.UploadCount(), 3);
  EXPECT_EQ(FilesIn(Today()), 3u);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), "3");
  EXPECT_EQ(FilesIn(sandbox_ / "tmp"), 0u);
  EXPECT_FALSE(fs::exists(sandbox_ / "escape.png"));
}

TEST_F(ApiUpload, WholeRequestsAreRefused) {
  std::vector<Part> many;
  for (int i = 0; i < 21; ++i) many.push_back({"files", "s" + std::to_string(i) + ".png", test::MakePng(4, 4)});
  const nlohmann::json too_many = Post(many).Json();
  EXPECT_EQ(too_many["code"], 500);
  EXPECT_EQ(too_many["msg"], "一次最多上传 20 张图片");

  // A page of another site may not use it, whatever it sends.
  const test::ApiAnswer foreign = Post({{"files", "a.png", test::MakePng(4, 4)}}, {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  const test::ApiAnswer cross_site =
      Post({{"files", "a.png", test::MakePng(4, 4)}}, {"Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(cross_site.status, 403);
  const test::ApiAnswer rebound = Post({{"files", "a.png", test::MakePng(4, 4)}}, {"Host: evil.example:11280"});
  EXPECT_EQ(rebound.status, 403);

  const nlohmann::json nothing = Post({{"format", "", "url"}}).Json();
  EXPECT_EQ(nothing["code"], 500);

  EXPECT_EQ(host_.UploadCount(), 0);
  EXPECT_FALSE(fs::exists(sandbox_ / "quick"));
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "0");
  EXPECT_EQ(FilesIn(sandbox_ / "tmp"), 0u);
}

// Paths may also come URL-encoded, as the command sends them.
TEST_F(ApiUpload, PathsComeUrlEncodedToo) {
  const fs::path user_file = sandbox_ / "a b.png";
  test::WriteFile(user_file, test::MakePng(6, 6));
  const test::ApiAnswer answer = api_->PostForm(
      "/api/upload", "format=bbcode&path=" + test::Escape(user_file.string()) + "&path=" + test::Escape("/nope.png"));
  const nlohmann::json reply = answer.Json();
  ASSERT_EQ(reply["data"].size(), 2u) << answer.body;
  EXPECT_EQ(reply["data"][0]["link"], "[img]" + reply["data"][0]["url"].get<std::string>() + "[/img]");
  EXPECT_EQ(reply["data"][1]["error"], "文件不存在");
  EXPECT_EQ(reply["msg"], "1 张图片上传失败");
}

std::string Answer(const std::string& name) {
  const nlohmann::json data = {{"relative_path", "r/" + name}, {"url", "http://host.test/i/" + name},
                               {"thumbnail_url", "http://host.test/t/" + name}, {"image_width", 1},
                               {"image_height", 1}, {"client_name", "test"}, {"imgid", name},
                               {"delete", "http://host.test/d/" + name}};
  return nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", data}}.dump();
}

// A failed upload tells why, on one line: the host's answer, or what kept the file from going.
TEST_F(ApiUpload, AFailedUploadIsAnsweredWithItsReason) {
  test::LoopbackServer host([](httplib::Server& server) {
    server.Post("/upload", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content("{\"code\":401,\n\"msg\":\"token invalid\"}", "application/json");
    });
  });
  ASSERT_FALSE(api_->client().config().LoadString(HostConfig(host.Url("/upload"))));
  const nlohmann::json reply = Post({{"files", "refused.png", test::MakePng(7, 3)}}).Json();
  EXPECT_EQ(reply["code"], 500) << reply.dump();
  EXPECT_EQ(reply["data"][0]["state"], 1);
  EXPECT_EQ(reply["data"][0]["error"], "上传失败：HTTP 401: {\"code\":401,\"msg\":\"token invalid\"}");
}

// A JPEG whose comment after the scan is too short to hold its own length hides what follows
// (here a photo with its position): it is kept like any image, but nothing of it is sent.
TEST_F(ApiUpload, AnImageTheLocationCannotBeLeftOutOfIsAnsweredWithWhy) {
  const std::string plain = test::MakeJpeg(16, 8);
  const std::string hidden = plain.substr(0, plain.size() - 2) + std::string("\xFF\xFE\x00\x01\xFF\xD9", 6) +
                             test::WithJpegSegments(test::MakeJpeg(8, 8), test::MakeExif({}), "", "");
  const nlohmann::json reply = Post({{"files", "hidden.jpg", hidden}}).Json();
  EXPECT_EQ(reply["data"][0]["state"], 1) << reply.dump();
  EXPECT_EQ(reply["data"][0]["error"].get<std::string>().rfind("上传失败：图片的结构无法读通", 0), 0u) << reply.dump();
  EXPECT_EQ(host_.UploadCount(), 0);
}

// A host that asks to wait: a wait within the minute is waited for inside the request, a
// longer one is left to the folder job.
TEST_F(ApiUpload, RetriesWithinAMinuteAreWaitedForLongerOnesAreLeftToTheJob) {
  int round = 0;
  for (const char* retry_after : {"1", "120"}) {
    SCOPED_TRACE(retry_after);
    std::atomic<int> requests{0};
    test::LoopbackServer host([&](httplib::Server& server) {
      server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        if (requests++ == 0) {
          res.status = 503;
          res.set_header("Retry-After", retry_after);
          return;
        }
        res.set_content(Answer(req.get_file_value("file").filename), "application/json");
      });
    });
    ASSERT_FALSE(api_->client().config().LoadString(HostConfig(host.Url("/upload"))));
    const auto started = std::chrono::steady_clock::now();
    // Images of other bytes each round: one sent before would not be sent again.
    const nlohmann::json reply = Post({{"files", "later.png", test::MakePng(5, round++ + 5)}}).Json();
    const auto took = std::chrono::steady_clock::now() - started;
    const nlohmann::json& item = reply["data"][0];
    if (std::string(retry_after) == "1") {
      EXPECT_EQ(reply["code"], 200) << reply.dump();
      EXPECT_EQ(item["state"], 2);
      EXPECT_EQ(requests, 2);
      EXPECT_GE(took, 900ms);
    } else {
      EXPECT_EQ(reply["code"], 500) << reply.dump();
      EXPECT_EQ(item["state"], 0);
      EXPECT_EQ(item["error"], "稍后自动重试");
      EXPECT_EQ(requests, 1);
      EXPECT_LT(took, 30s);
      EXPECT_EQ(Sql("SELECT state FROM vx_datas ORDER BY id DESC LIMIT 1"), "0");
    }
    api_->client().folder_job().paused_until_ms = 0;
  }
}

// The body goes to disk as it arrives: a body far over the limit is refused with the process's
// memory staying low, and no other route takes more than it did.
TEST_F(ApiUpload, BodiesOverTheLimitAreRefusedWithoutHoldingThem) {
  const int port = api_->port();
  auto connect_to = [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // Reads what the server answers until it closes; false when it keeps the connection open.
  auto answer_of = [](int fd, std::string& got) {
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20000) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      got.append(buffer, static_cast<size_t>(n));
    }
  };
  const std::string head_common = "Host: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";

  // Announced: refused before a byte of it is read.
  {
    int fd = connect_to();
    const std::string head = "POST /api/upload HTTP/1.1\r\n" + head_common + "Content-Length: 1073741824\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string got;
    EXPECT_TRUE(answer_of(fd, got));
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
    ::close(fd);
  }

  // Sent without a length: one file part of 400 MiB streams in until the cap ends it.
  const int64_t peak_before = test::PeakMemoryKiB();
  {
    int fd = connect_to();
    const std::string head = "POST /api/upload HTTP/1.1\r\n" + head_common + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string part_head = "--" + kBoundary +
                                  "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"huge.png\"\r\n\r\n" +
                                  test::MakePng(4, 4);
    std::string chunk(1 << 20, 'x');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    chunk = size_line + chunk + "\r\n";
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", part_head.size());
    std::string first = head + size_line + part_head + "\r\n";
    bool sending = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) > 0;
    for (int i = 0; i < 400 && sending; ++i) {
      sending = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
    }
    EXPECT_FALSE(sending) << "the server read 400 MiB";
    std::string got;
    EXPECT_TRUE(answer_of(fd, got));
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
    ::close(fd);
  }
  EXPECT_LT(test::PeakMemoryKiB() - peak_before, 64 << 10);
  EXPECT_EQ(FilesIn(sandbox_ / "tmp"), 0u);
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), "0");

  // Every other route keeps its small cap.
  const test::ApiAnswer urls = api_->PostForm("/api/addurl", "urls=" + std::string(5 << 20, 'a'));
  EXPECT_EQ(urls.status, 413);
}

}  // namespace
