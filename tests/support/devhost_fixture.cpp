/*
 * Starts a local image host and points the client under test at it through the client's
 * configuration. SetUp starts the host before writing the settings, because the upload address
 * depends on the port the host was given. The last token applied is remembered, so a restarted
 * client gets the same one. The second, independent server notes the name of each upload and then
 * blocks its handler on a gate until Release or the destructor opens it.
 */
#include "support/devhost_fixture.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/error_log.h"
#include "support/fixtures.h"

namespace vexilo::test {

void DevHostFixture::SetUp() {
  SetLogPath((sandbox_ / "vexilo.log").string());
  host_ = std::make_unique<devhost::DevHost>(devhost::Options{sandbox_ / "host", kHostUid, kHostToken});
  port_ = host_->Start("127.0.0.1", 0);
  ASSERT_GT(port_, 0);
  UseHostSettings(kHostToken);
}

void DevHostFixture::TearDown() { host_->Stop(); }

void DevHostFixture::RestartClient(ClientOptions options) {
  db_.Restart(std::move(options));
  UseHostSettings(token_);
}

void DevHostFixture::PassRetryWaits() {
  // Empty tables count as 0, so stoll gets a number even without rows.
  const int64_t latest = std::stoll(db_.Query(
      "SELECT max(coalesce((SELECT max(next_attempt_at) FROM vx_datas), 0), "
      "coalesce((SELECT max(next_attempt_at) FROM vx_urls), 0))"));
  // Row times are in milliseconds, the clock in seconds. The division rounds down, so the added
  // second passes the wait: 5400 gives 6. The max keeps the clock from going back.
  db_.clock().Set(std::max(db_.clock().Now(), latest / 1000 + 1));
}

void DevHostFixture::UseHostSettings(const std::string& token) {
  token_ = token;
  Error error = client().config().LoadString("http_proxy = \"\"\n[api]\napi = \"" + host_->UploadUrl() +
                                             "\"\nuid = \"" + kHostUid + "\"\ntoken = \"" + token + "\"\n");
  ASSERT_FALSE(error) << error.message();
}

// The old port keeps the upload address in the client's configuration valid.
void DevHostFixture::RestartHost() { ASSERT_EQ(host_->Start("127.0.0.1", port_), port_); }

std::string DevHostFixture::Log() const { return ReadFile(sandbox_ / "vexilo.log"); }

void DevHostFixture::ClearLog() const { WriteFile(sandbox_ / "vexilo.log", ""); }

std::string DevHostFixture::Served(const std::string& link) const { return ServedBy(host_->BaseUrl(), link); }

HoldingHost::HoldingHost() {
  server_ = std::make_unique<LoopbackServer>([this](httplib::Server& server) {
    // Every held upload keeps a thread of the server.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.Post("/api/v1/upload", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.get_file_value("file").filename;
      {
        // The lock ends before the wait, so Received and other uploads can proceed meanwhile.
        std::lock_guard lock(mutex_);
        received_.push_back(name);
      }
      release_.Wait(std::chrono::minutes(2));
      const nlohmann::json data = {{"relative_path", "held/" + name}, {"url", "http://held.test/i/" + name},
                                   {"thumbnail_url", "http://held.test/t/" + name}, {"image_width", 1},
                                   {"image_height", 1}, {"client_name", "held"}, {"imgid", name},
                                   {"delete", "http://held.test/d/" + name}};
      res.set_content(nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", data}}.dump(), "application/json");
    });
  });
}

HoldingHost::~HoldingHost() {
  // Blocked handlers must return before the server's thread can be joined.
  Release();
  server_.reset();
}

std::vector<std::string> HoldingHost::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace vexilo::test
