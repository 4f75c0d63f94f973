/*
 * Runs the development host on a loopback port and talks to it through a real HTTP client, as an
 * uploading program would. The fixture starts a fresh host on an empty storage folder for each
 * test; its tests upload images, follow the links in the JSON answer and compare what is served
 * with what lies on disk. Other tests cover refused uploads, paths that try to leave the folder,
 * odd answer modes and stopping in the middle of an answer. The last ones need no fixture: they
 * restart a host, probe hand-made image headers, and run the built program as a child process.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devhost.h"
#include "image_probe.h"
#include "support/fixtures.h"
#include "support/sandbox.h"

namespace vexilo::devhost {
namespace {

using nlohmann::json;
using test::MakePng;
using test::ReadFile;
using test::Sandbox;
using test::TestDataDir;
using test::WriteFile;

constexpr char kUid[] = "u-1001";
// The refusal test derives near misses from this value, one with the last character changed and
// one cut to a prefix, so a change here has to be carried over there.
constexpr char kToken[] = "t-0123456789abcdef";

// Builds a real JPEG of the given size from a repeating byte pattern. A failed compression gives
// an empty string, which CheckRoundTrips rejects before uploading.
std::string MakeJpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  // A null pointer with size 0 lets TurboJPEG allocate the output itself, which is why the buffer
  // must go back through tjFree.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(handle.get(), pixels.data(), width, 0, height, TJPF_RGB, &raw, &size, TJSAMP_420, 80, 0);
  // The buffer gets its owner before the result is checked, so it is released on the error path as
  // well.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> buffer(raw, tjFree);
  if (rc != 0) return {};
  return std::string(reinterpret_cast<char*>(buffer.get()), size);
}

struct JpegSize {
  // Both sides start at 0, so a thumbnail whose header yields no size does not match an expected
  // one.
  int width = 0;
  int height = 0;
};

JpegSize JpegSizeOf(const std::string& jpeg) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  JpegSize size;
  int subsampling = 0, colorspace = 0;
  tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &size.width,
                      &size.height, &subsampling, &colorspace);
  return size;
}

std::string Path(const std::string& url) {
  const std::size_t scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(url.find('/', scheme + 3));
}

struct ImageCase {
  std::string name;
  // A function rather than the bytes, so an image is made or read only when its case runs.
  std::function<std::string()> bytes;  // empty when the image is not available here
  std::string extension;
  std::string content_type;
  int width;
  int height;
  int thumb_width;  // 0: the original stands in for the thumbnail
  int thumb_height;
};

class DevHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, and Start returns the one chosen, or -1 on failure.
    port_ = host_.Start("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Far longer than the 300 ms stall of the odd answer modes, yet finite, so a host that hangs
    // fails the test instead of blocking it.
    client_->set_read_timeout(std::chrono::seconds(30));
  }

  httplib::Result Upload(const std::string& bytes, const std::string& filename = "photo.jpg",
                         const std::string& uid = kUid, const std::string& token = kToken) {
    // The order of the parts matters: RecordsTheRequestAsSent expects the host to report file, uid
    // and token in just this order.
    httplib::MultipartFormDataItems items = {
        {"file", bytes, filename, "application/octet-stream"},
        {"uid", uid, "", ""},
        {"token", token, "", ""},
    };
    return client_->Post("/api/v1/upload", {{"User-Agent", "Vexilo_Client_1.3.2_test"}}, items);
  }

  // Counts files at any depth, so originals and thumbnails both show up. If the folder cannot be
  // opened, the error code turns the iterator into the end iterator and the count is 0.
  std::size_t StoredFileCount() const {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(storage_, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++count;
    }
    return count;
  }

  // Uploads each image and follows every returned link: image, thumbnail, deletion.
  void CheckRoundTrips(const std::vector<ImageCase>& cases);

  // Order matters: the storage path is built from the sandbox and the host from that path.
  // Destruction runs the other way, so the host is gone before the sandbox that holds its folder.
  Sandbox sandbox_;
  std::filesystem::path storage_ = sandbox_ / "storage";
  DevHost host_{Options{storage_, kUid, kToken, "devhost-under-test"}};
  int port_ = -1;
  std::unique_ptr<httplib::Client> client_;
};


// The path is taken relative to the test data folder, so callers first check that the folder was
// found.
std::string TestImage(const std::string& relative) { return ReadFile(TestDataDir() / relative); }

std::string TinyGif() {
  // 3x2 GIF header with a two-colour table and the trailer; the host reads only the header.
  return std::string("GIF89a\x03\x00\x02\x00\x80\x00\x00", 13) + std::string("\x00\x00\x00\xff\xff\xff;", 7);
}

TEST_F(DevHostTest, UploadStoresServesThumbnailsAndDeletes) {
  // The expected thumbnails fit into a square of 256 with the proportions kept: 600x300 becomes
  // 256x128 and 100x400 becomes 64x256. An image that already fits, like the 40x30 one, is not
  // enlarged.
  CheckRoundTrips({
      {"made jpeg", [] { return MakeJpeg(600, 300); }, "jpg", "image/jpeg", 600, 300, 256, 128},
      {"made png", [] { return MakePng(100, 400); }, "png", "image/png", 100, 400, 64, 256},
      {"small jpeg", [] { return MakeJpeg(40, 30); }, "jpg", "image/jpeg", 40, 30, 40, 30},
      {"gif", TinyGif, "gif", "image/gif", 3, 2, 0, 0},
  });
}

TEST_F(DevHostTest, PublicTestImagesRoundTrip) {
  if (TestDataDir().empty()) GTEST_SKIP() << "public test images not found (set VEXILO_TESTDATA)";
  // For the photo, 1200 * 256 / 1800 is 170.67 and the expected height is 170, so the scaled side
  // is rounded down.
  CheckRoundTrips({
      {"photo", [] { return TestImage("exif-orientation/Landscape_1.jpg"); }, "jpg", "image/jpeg", 1800, 1200, 256,
       170},
      {"interlaced png", [] { return TestImage("pngsuite/basi6a16.png"); }, "png", "image/png", 32, 32, 32, 32},
      {"palette png", [] { return TestImage("pngsuite/basn3p01.png"); }, "png", "image/png", 32, 32, 32, 32},
  });
}

// Each case goes through upload, image, thumbnail, forged deletion, true deletion and a repeated
// deletion, in that order, since each step relies on the state the one before left. A failed
// ASSERT leaves only this helper, skipping the remaining cases and the final count.
void DevHostTest::CheckRoundTrips(const std::vector<ImageCase>& cases) {
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes();
    ASSERT_FALSE(bytes.empty());
    auto res = Upload(bytes, "x." + c.extension);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = json::parse(res->body);
    EXPECT_EQ(answer.at("code"), 200);
    EXPECT_TRUE(answer.at("msg").is_string());
    const json& data = answer.at("data");
    ASSERT_TRUE(data.is_object());
    for (const char* key : {"relative_path", "url", "thumbnail_url", "client_name", "imgid", "delete"}) {
      // The key is tested first because operator[] on a constant JSON object must not be used with
      // a key that is absent.
      ASSERT_TRUE(data.contains(key) && data[key].is_string()) << key;
    }
    EXPECT_EQ(data.at("image_width"), c.width);
    EXPECT_EQ(data.at("image_height"), c.height);
    EXPECT_EQ(data.at("client_name"), "devhost-under-test");
    const std::string imgid = data.at("imgid");
    const std::string relative = data.at("relative_path");
    EXPECT_LE(imgid.size(), 16u);
    // The first eight characters are the folder, as in "2026/01/", and the file name after it is
    // the image id plus the extension.
    EXPECT_EQ(relative.substr(8), imgid + "." + c.extension);
    EXPECT_EQ(data.at("url"), host_.BaseUrl() + "/i/" + relative);
    // Read straight from disk, so the check does not depend on the host's own way of serving
    // files.
    EXPECT_EQ(ReadFile(storage_ / relative), bytes);

    auto image = client_->Get(Path(data.at("url")));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(image->body, bytes);

    auto thumb = client_->Get(Path(data.at("thumbnail_url")));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->status, 200);
    if (c.thumb_width == 0) {
      EXPECT_EQ(thumb->body, bytes);
    } else {
      EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
      const JpegSize size = JpegSizeOf(thumb->body);
      EXPECT_EQ(size.width, c.thumb_width);
      EXPECT_EQ(size.height, c.thumb_height);
    }

    // The key is what makes the link unguessable: a wrong one must leave the image alone.
    const std::string deletion = Path(data.at("delete"));
    std::string forged = deletion;
    // Swaps the last character for one that is sure to differ: a final 7 becomes 0, and a final 0
    // becomes 1. Length and form stay as they were, so the link fails on its key and not on its
    // shape.
    forged.back() = forged.back() == '0' ? '1' : '0';
    auto refused = client_->Get(forged);
    ASSERT_TRUE(refused);
    EXPECT_NE(json::parse(refused->body).at("code"), 200);
    // Fetched again after the forged link, to show that the refusal left the image in place.
    EXPECT_EQ(client_->Get(Path(data.at("url")))->status, 200);

    auto deleted = client_->Get(deletion);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(json::parse(deleted->body).at("code"), 200);
    EXPECT_FALSE(std::filesystem::exists(storage_ / relative));
    EXPECT_EQ(client_->Get(Path(data.at("url")))->status, 404);
    EXPECT_EQ(client_->Get(Path(data.at("thumbnail_url")))->status, 404);
    EXPECT_NE(json::parse(client_->Get(deletion)->body).at("code"), 200) << "a second deletion must fail";
  }
  // Counted once after all cases, when each uploaded file should have been deleted together with
  // its thumbnail.
  EXPECT_EQ(StoredFileCount(), 0u) << "deletion leaves no thumbnail behind";
}

TEST_F(DevHostTest, RefusesWrongCredentialsAndNonImages) {
  const std::string jpeg = MakeJpeg(16, 16);
  struct Case {
    std::string name;
    std::string bytes;
    std::string uid;
    std::string token;
  };
  // The first four cases send a good image with bad credentials, the rest good credentials with
  // bad bytes. The last three image cases begin with a true signature but give no usable size, so
  // recognising the signature is not enough. Lengths are passed explicitly because the GIF
  // contains zero bytes, at which a plain literal would end.
  const std::vector<Case> cases = {
      {"wrong token", jpeg, kUid, "t-0123456789abcdeX"},
      {"token prefix", jpeg, kUid, "t-0123"},
      {"empty token", jpeg, kUid, ""},
      {"wrong uid", jpeg, "u-1002", kToken},
      {"text file", "hello, this is not an image", kUid, kToken},
      {"empty file", "", kUid, kToken},
      {"png signature only", std::string("\x89PNG\r\n\x1a\n", 8), kUid, kToken},
      {"jpeg without frame", std::string("\xff\xd8\xff\xd9", 4), kUid, kToken},
      {"gif of zero size", std::string("GIF89a\x00\x00\x00\x00\x00\x00\x00", 13), kUid, kToken},
  };
  int expected_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Upload(c.bytes, "x.jpg", c.uid, c.token);
    ASSERT_TRUE(res);
    // Refused uploads count as well, so the counter rises by one for each case.
    EXPECT_EQ(host_.UploadCount(), ++expected_count);
    const json answer = json::parse(res->body);
    EXPECT_NE(answer.at("code"), 200);
    EXPECT_TRUE(answer.at("msg").is_string() && !answer.at("msg").get<std::string>().empty());
    // A refusal carries an empty string as data, where a success carries an object.
    EXPECT_EQ(answer.at("data"), "");
  }
  EXPECT_EQ(StoredFileCount(), 0u);

  // Without the multipart fields at all.
  auto missing = client_->Post("/api/v1/upload", "uid=u-1001&token=t", "application/x-www-form-urlencoded");
  ASSERT_TRUE(missing);
  EXPECT_NE(json::parse(missing->body).at("code"), 200);
}

TEST_F(DevHostTest, RequestPathsCannotLeaveTheStorageFolder) {
  // The file lies in the sandbox, right beside the storage folder, so a request that gets one
  // level above storage would reach it.
  WriteFile(sandbox_ / "secret.txt", "not for clients");
  // A real upload creates the month folder, so the paths below that climb out of it start from a
  // folder that exists.
  auto res = Upload(MakeJpeg(8, 8));
  ASSERT_TRUE(res);
  const std::string relative = json::parse(res->body).at("data").at("relative_path");
  const std::string month = relative.substr(0, 8);

  for (const std::string prefix : {"/i/", "/thumb/"}) {
    // With a month of "2026/01/", three steps up lead from the month folder to the sandbox, and
    // four are needed when the path first passes through "abc.jpg". The other forms hide the slash
    // or the dots in percent codes, give an absolute path, or ask for a file that is no image.
    for (const std::string& tail : std::vector<std::string>{"../secret.txt", "..%2fsecret.txt", "%2e%2e/secret.txt", month + "../../../secret.txt",
                                   month + "..%2F..%2F..%2Fsecret.txt", "/" + (sandbox_ / "secret.txt").string(),
                                   month + "x.txt", month + "abc.jpg/../../../../secret.txt"}) {
      SCOPED_TRACE(prefix + tail);
      auto got = client_->Get(prefix + tail);
      ASSERT_TRUE(got);
      EXPECT_NE(got->status, 200);
      // The body is checked apart from the status, since an error answer could still carry the
      // text.
      EXPECT_EQ(got->body.find("not for clients"), std::string::npos);
    }
  }
  auto deletion = client_->Get("/delete/../../secret.txt/0123");
  ASSERT_TRUE(deletion);
  EXPECT_NE(deletion->status, 200);
  EXPECT_TRUE(std::filesystem::exists(sandbox_ / "secret.txt"));
}

TEST_F(DevHostTest, RecordsTheRequestAsSent) {
  const std::string jpeg = MakeJpeg(8, 8);
  ASSERT_TRUE(Upload(jpeg, "holiday.jpg"));
  const std::optional<ReceivedUpload> last = host_.LastUpload();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->user_agent, "Vexilo_Client_1.3.2_test");
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // boundary itself differs from request to request.
  EXPECT_EQ(last->content_type.rfind("multipart/form-data; boundary=", 0), 0u) << last->content_type;
  EXPECT_EQ(last->field_names, (std::vector<std::string>{"file", "uid", "token"}));
  EXPECT_EQ(last->file_name, "holiday.jpg");
  EXPECT_EQ(last->file_content_type, "application/octet-stream");
  EXPECT_EQ(last->file_bytes, jpeg);
  EXPECT_EQ(last->uid, kUid);
  EXPECT_TRUE(last->authorized);

  ASSERT_TRUE(Upload(jpeg, "holiday.jpg", kUid, "nope"));
  // A refused upload replaces the last record as well, marked as not authorised.
  EXPECT_FALSE(host_.LastUpload()->authorized);
  EXPECT_EQ(host_.UploadCount(), 2);
}

TEST_F(DevHostTest, ConcurrentUploadsGetDistinctIds) {
  const std::string jpeg = MakeJpeg(8, 8);
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a client of its own, so the uploads reach the host over separate
      // connections at the same time.
      httplib::Client client("127.0.0.1", port_);
      for (int i = 0; i < kEach; ++i) {
        httplib::MultipartFormDataItems items = {
            {"file", jpeg, "a.jpg", "application/octet-stream"}, {"uid", kUid, "", ""}, {"token", kToken, "", ""}};
        auto res = client.Post("/api/v1/upload", items);
        // Thread t writes only to its own list, so no lock is needed. Nothing is added for a
        // failed upload, which then shows as a missing id.
        if (res && res->status == 200) ids[t].push_back(json::parse(res->body).at("data").at("imgid"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // All 32 ids must be present: a duplicate and a failed upload both make the set smaller.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(DevHostTest, OddAnswerModes) {
  const std::string jpeg = MakeJpeg(8, 8);

  host_.SetMode(Mode::kHttp500WithData);
  auto with_data = Upload(jpeg);
  ASSERT_TRUE(with_data);
  EXPECT_EQ(with_data->status, 500);
  EXPECT_TRUE(json::parse(with_data->body).at("data").is_object());

  host_.SetMode(Mode::kHtmlError);
  auto html = Upload(jpeg);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html");
  EXPECT_FALSE(json::accept(html->body));

  host_.SetMode(Mode::kEmptyBody);
  auto empty = Upload(jpeg);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_TRUE(empty->body.empty());

  host_.SetMode(Mode::kStall, std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto stalled = Upload(jpeg);
  ASSERT_TRUE(stalled);
  // The clock starts before the upload, so the measured time includes the whole stall. The answer
  // that follows must still be a normal success.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(json::parse(stalled->body).at("code"), 200);

  EXPECT_EQ(host_.UploadCount(), 4);
  // The 500 answer and the stalled one each leave two files, four in all; the HTML and the empty
  // answers leave none.
  EXPECT_EQ(StoredFileCount(), 2u * 2u) << "only the answers with data store an image (and its thumbnail)";
}

TEST_F(DevHostTest, StopCutsAStalledAnswerShort) {
  host_.SetMode(Mode::kStall, std::chrono::minutes(5));
  std::atomic<bool> answered{false};
  // The upload runs in its own thread because it blocks until the host answers or is stopped.
  std::thread uploader([&] {
    Upload(MakeJpeg(8, 8));
    answered = true;
  });
  // Stop must meet a request in progress. Without this wait it could run before the upload arrived
  // and would prove nothing.
  ASSERT_TRUE(test::WaitFor([&] { return host_.UploadCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  host_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  uploader.join();
  EXPECT_TRUE(answered);
}

TEST(DevHostLifecycle, RestartsAndRefusesATakenPort) {
  Sandbox sandbox;
  DevHost first(Options{sandbox / "a", kUid, kToken});
  const int port = first.Start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  // The refused second Start must leave the host running, because the check below needs its port
  // to be taken.
  EXPECT_EQ(first.Start("127.0.0.1", 0), -1) << "already running";
  EXPECT_TRUE(std::filesystem::is_directory(sandbox / "a")) << "storage is created";

  DevHost second(Options{sandbox / "b", kUid, kToken});
  EXPECT_EQ(second.Start("127.0.0.1", port), -1);

  first.Stop();
  // Stopping twice must do no harm, and the host must be able to start again afterwards.
  first.Stop();
  EXPECT_GT(first.Start("127.0.0.1", 0), 0);
  httplib::Client client("127.0.0.1", first.port());
  auto res = client.Get("/i/2026/01/none.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// Kept table-driven over hand-made headers: each kind stores its size differently, and the
// values must come from the header, not from the file's length or a decoder.
TEST(ProbeImage, ReadsKindAndSizeFromHeaders) {
  // Turns a list of numbers into bytes and fills up with zeros to 32, so that a short header is
  // not refused merely for its length. A longer list is never cut. The truncated PNG passes 14,
  // its exact length, to get no filling.
  auto bytes = [](std::initializer_list<int> values, std::size_t pad = 32) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    out.resize(std::max(out.size(), pad), '\0');
    return out;
  };
  struct Case {
    std::string name;
    std::string data;
    // Empty when the probe must find nothing; width and height are then not looked at.
    std::optional<ImageKind> kind;
    int width;
    int height;
  };
  // Byte order differs by format. PNG stores the high byte first, so 0x01 0x2c is 300. JPEG does
  // too but puts the height before the width: 0x0258 is 600, 0x0320 is 800. GIF stores the low
  // byte first, so 0x40 0x01 is 320. Extended WebP keeps 24 bits minus one: 0x000fff is 4095,
  // giving 4096. In the lossless case the height starts at bit 14: 1 from the top of 0x40 plus
  // 0x0c * 4 is 49, giving 50.
  const std::vector<Case> cases = {
      {"png", bytes({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0x01, 0x2c,
                     0, 0, 0, 0xc8}),
       ImageKind::kPng, 300, 200},
      // APP0 and a DQT-like segment before a progressive frame header (SOF2).
      {"jpeg progressive", bytes({0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xdb, 0, 3, 0, 0xff, 0xff, 0xc2, 0, 11, 8,
                                  0x02, 0x58, 0x03, 0x20, 3}),
       ImageKind::kJpeg, 800, 600},
      {"gif", bytes({'G', 'I', 'F', '8', '7', 'a', 0x40, 0x01, 0xf0, 0x00}), ImageKind::kGif, 320, 240},
      {"webp lossy", bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 0, 0, 0, 0, 0, 0,
                            0, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0xe0, 0x01}),
       ImageKind::kWebp, 640, 480},
      // 14-bit fields minus one: 0x3f..: width 100 (99), height 50 (49).
      {"webp lossless", bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0,
                               0x2f, 99, 0x40, 0x0c, 0x00}),
       ImageKind::kWebp, 100, 50},
      {"webp extended", bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                               0, 0, 0, 0, 0xff, 0x0f, 0x00, 0x37, 0x04, 0x00}),
       ImageKind::kWebp, 4096, 1080},
      {"bmp bottom-up", bytes({'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0,
                               0}),
       ImageKind::kBmp, 16, 32},
      {"bmp top-down", bytes({'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0x10, 0, 0, 0, 0xe0, 0xff,
                              0xff, 0xff}),
       ImageKind::kBmp, 16, 32},
      {"bmp core header", bytes({'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 7, 0, 9, 0}),
       ImageKind::kBmp, 7, 9},
      {"truncated png", bytes({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H'}, 14), std::nullopt,
       0, 0},
      {"jpeg scan before frame", bytes({0xff, 0xd8, 0xff, 0xda, 0, 2}), std::nullopt, 0, 0},
      {"jpeg with zero-length segment", bytes({0xff, 0xd8, 0xff, 0xe0, 0, 0}), std::nullopt, 0, 0},
      {"riff but not webp", bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}), std::nullopt, 0, 0},
      {"html", "<!doctype html><html></html>", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ImageInfo> info = ProbeImage(c.data);
    // Stops the test when only one side has a value, so both can be read below.
    ASSERT_EQ(info.has_value(), c.kind.has_value());
    if (!info) continue;
    EXPECT_EQ(info->kind, *c.kind);
    EXPECT_EQ(info->width, c.width);
    // Both larger BMP cases expect 32: one stores 0x20, the other 0xffffffe0, which is -32 as a
    // signed number. The sign tells only in which order the rows lie.
    EXPECT_EQ(info->height, c.height);
  }
}

// The staged program as the README runs it: flags, the announced address, and a clean
// exit on SIGTERM.
TEST(DevHostProgram, ServesUntilTerminated) {
  const std::filesystem::path program = std::filesystem::path(VEXILO_BINARY_DIR) / "stage" / "vexilo-devhost";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "build the vexilo-devhost target first: " << program;
  Sandbox sandbox;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Standard output is pointed at the pipe first; then both original ends can be closed, since
    // the copy keeps the pipe open for the program.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const std::string storage = (sandbox / "store").string();
    execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--storage", storage.c_str(), "--uid", kUid,
          "--token", kToken, static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  // The parent must give up its write end, otherwise the read below would never see the end of the
  // pipe if the child died without a word.
  close(out[1]);
  std::unique_ptr<FILE, int (*)(FILE*)> reader(fdopen(out[0], "r"), fclose);
  char line[512] = {};
  // Blocks until the program prints its first line, which also serves as the signal that it is
  // ready for requests.
  ASSERT_NE(fgets(line, sizeof line, reader.get()), nullptr);
  const std::string announced = line;
  int port = 0;
  ASSERT_EQ(std::sscanf(announced.c_str(), "vexilo-devhost listening on http://127.0.0.1:%d", &port), 1) << announced;
  EXPECT_NE(announced.find("(upload URL http://127.0.0.1:" + std::to_string(port) + "/api/v1/upload)"),
            std::string::npos);

  httplib::Client client("127.0.0.1", port);
  httplib::MultipartFormDataItems items = {{"file", MakeJpeg(20, 10), "a.jpg", "application/octet-stream"},
                                           {"uid", kUid, "", ""},
                                           {"token", kToken, "", ""}};
  auto res = client.Post("/api/v1/upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body).at("data").at("image_width"), 20);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by the signal itself, so this demands that the program
  // caught SIGTERM and ended on its own with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vexilo::devhost
