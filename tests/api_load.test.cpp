// The API server under load while both upload jobs run: many clients at once over loopback,
// folders scanned and URLs pasted meanwhile, the development host and an image server on
// loopback behind the jobs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devhost.h"
#include "pipeline/folder_job.h"
#include "pipeline/url_job.h"
#include "pipeline/worker_threads.h"
#include "support/api_client.h"
#include "support/devhost_fixture.h"
#include "support/env_var.h"
#include "support/fixtures.h"
#include "support/loopback_server.h"

using namespace vexilo;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Three groups of threads share one API harness: clients that only read, a feeder that adds
// folders and URL lists, and a loop that reruns both upload jobs until all rows are uploaded or
// its time is up. Check gathers failed answers from the clients and the feeder, and the test looks
// at them once every thread is joined. The row counts and the host's upload count then show
// whether anything was lost or sent twice.
constexpr int kClients = 16;
// 16 clients with 200 requests each make 3200 reads.
constexpr int kRequestsPerClient = 200;
constexpr int kBatches = 4;
// 4 batches of 6 make 24 rows in each of the two tables, and so 48 uploads.
constexpr int kRowsPerBatch = 6;

// The order of the members matters: the host is started by the initializer of host_port_, before
// api_ is built with its address, and api_ is destroyed before the servers its jobs talk to.
class ApiLoad : public ::testing::Test {
 protected:
  // Failed answers, kept for the message.
  void Check(const std::string& target, const test::ApiAnswer& answer) {
    // Both are checked, since a refusal can come with HTTP 200 and another code in the envelope.
    if (answer.status == 200 && answer.Json().is_object() && answer.Json()["code"] == 200) return;
    // Clients and the feeder call this at the same time.
    std::lock_guard lock(mutex_);
    failures_.push_back(target + " -> " + std::to_string(answer.status) + " " + answer.body.substr(0, 200));
  }

  std::string Sql(const std::string& sql) const { return api_->database().Query(sql); }

  test::NoProxyEnv no_proxy_;
  test::Sandbox sandbox_;
  devhost::DevHost host_{{sandbox_ / "host", test::kHostUid, test::kHostToken}};
  // Port 0 lets the system pick a free one; the test first checks that the start succeeded.
  int host_port_ = host_.Start("127.0.0.1", 0);
  test::LoopbackServer images_{[](httplib::Server& server) {
    // The number in the path becomes the width: /img/25.jpg is an image 25 wide and 11 high.
    server.Get(R"(/img/(\d+)\.jpg)", [](const httplib::Request& req, httplib::Response& res) {
      // Taller than the folder's photos of the same width: no download is one of them.
      res.set_content(test::MakeJpeg(std::stoi(req.matches[1]), 11), "image/jpeg");
    });
  }};
  std::unique_ptr<test::ApiHarness> api_ = std::make_unique<test::ApiHarness>(
      "http_proxy = \"\"\n[api]\napi = \"" + host_.UploadUrl() + "\"\nuid = \"" + test::kHostUid + "\"\ntoken = \"" +
      test::kHostToken + "\"\n");
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

TEST_F(ApiLoad, ManyClientsWhileBothJobsUploadGetEveryAnswerAndLoseNoRow) {
  ASSERT_GT(host_port_, 0);
  const test::ApiHarness& api = *api_;
  // Set after the harness made its sandboxes, so that only the downloads land here.
  test::Sandbox downloads;
  test::ScopedEnv tmpdir("TMPDIR", downloads.path().c_str());
  const auto started = std::chrono::steady_clock::now();

  // Written by the feeder and read by the job loop, which doesn't end before the last batch is in.
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (int batch = 0; batch < kBatches; ++batch) {
      const fs::path folder = sandbox_ / ("photos" + std::to_string(batch));
      fs::create_directories(folder);
      std::string urls;
      for (int i = 0; i < kRowsPerBatch; ++i) {
        // Unique across batches, from 20 to 43: batch 2, image 3 gives 20 + 12 + 3 = 35. Equal
        // images would share one upload and spoil the host's count.
        const int width = 20 + batch * kRowsPerBatch + i;
        test::WriteFile(folder / ("p" + std::to_string(i) + ".jpg"), test::MakeJpeg(width, 10));
        urls += images_.Url("/img/" + std::to_string(width) + ".jpg") + "\n";
      }
      // Posted only after all six files are written, so that the scan finds the complete folder.
      Check("/api/scan", api.PostForm("/api/scan", "full_path=" + test::Escape(folder.string())));
      Check("/api/addurl", api.PostForm("/api/addurl", "urls=" + test::Escape(urls)));
      // Spreads the batches out, so that new rows arrive while jobs and clients are already busy.
      std::this_thread::sleep_for(300ms);
    }
    fed = true;
  });

  auto all_uploaded = [&] {
    return Sql("SELECT count(*) FROM vx_datas WHERE state = 2") == std::to_string(kBatches * kRowsPerBatch) &&
           Sql("SELECT count(*) FROM vx_urls WHERE state = 2") == std::to_string(kBatches * kRowsPerBatch);
  };
  std::thread jobs([&] {
    // The limit lies below the 300 seconds checked at the end, so a stuck upload shows up as wrong
    // counts and not as a hang.
    while (!(fed && all_uploaded()) && std::chrono::steady_clock::now() - started < 240s) {
      // A run may end before the next batch arrives, hence the repetition. Both jobs run side by
      // side, and a new pass starts only when both have returned.
      auto folder_run = std::async(std::launch::async, [&] { UploadVexilo(api_->client()); });
      auto url_run = std::async(std::launch::async, [&] { URLUploadVexilo(api_->client()); });
      folder_run.get();
      url_run.get();
    }
  });

  const std::vector<std::string> targets = {"/api/task/list", "/api/task/progress?task_id=1", "/api/url/list",
                                            "/api/url/list?page=2", "/api/getConf?prefix=api",
                                            "/api/task/images?task_id=1"};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int i = 0; i < kRequestsPerClient; ++i) {
        // Clients start at different targets, so different routes are hit at once: client 3 at
        // request 4 takes 7 % 6 = 1.
        const std::string& target = targets[(client + i) % targets.size()];
        Check(target, api.Get(target));
      }
    });
  }
  for (auto& client : clients) client.join();
  feeder.join();
  jobs.join();

  // A guard against a hang, not a speed target: the machine is shared, and the sanitizers slow
  // every request several times over.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);
  // gtest evaluates the message only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(failures_.empty()) << failures_.size() << " failed answers, the first: " << failures_.front();
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), std::to_string(kBatches));
  // Expects "24,24": the first number shows lost or extra rows, the second rows left unfinished.
  EXPECT_EQ(Sql("SELECT count(*) || ',' || sum(state = 2) FROM vx_datas"),
            std::to_string(kBatches * kRowsPerBatch) + "," + std::to_string(kBatches * kRowsPerBatch));
  EXPECT_EQ(Sql("SELECT count(*) || ',' || sum(state = 2) FROM vx_urls"),
            std::to_string(kBatches * kRowsPerBatch) + "," + std::to_string(kBatches * kRowsPerBatch));
  // One upload for each row of both tables: 2 * 4 * 6 = 48.
  EXPECT_EQ(host_.UploadCount(), 2 * kBatches * kRowsPerBatch);
  // No downloaded image may be left behind in the temporary folder.
  EXPECT_TRUE(fs::is_empty(downloads.path()));
}

}  // namespace
