/*
 * Sends files with SendUpload to small loopback servers and checks both the exact bytes that
 * arrive and the step at which a failure is reported. A RawServer handler gets the raw request and
 * its index and returns the whole answer as text, or nothing to stay silent. The server keeps the
 * requests it received; Parse takes them apart, and ExpectedBody builds the multipart body they
 * are compared with. Send shortens the time limits, so that hosts which stall or trickle end a
 * test within seconds.
 */
#include "net/upload_request.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/env_var.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"
#include "support/sandbox.h"

namespace vexilo {
namespace {

using test::RawServer;
using test::Sandbox;
using test::ScopedEnv;

// The buffer is zeroed and its last byte withheld from gethostname, because POSIX does not promise
// a terminator when a name is cut to fit.
std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Each line in extra must bring its own "\r\n", as in "Location: /moved\r\n", because the blank
// line that ends the head follows directly.
std::string HttpAnswer(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// Headers stay in a list in the order they arrived, so a repeated name is kept and not merged.
struct ParsedRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // HTTP header names ignore case, hence strcasecmp. The first match wins, and nullopt tells an
  // absent header from an empty one, which the check on Expect relies on.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// Needs a complete request: a head closed by a blank line, with a value in every header. The body
// is taken as it stands, NULs included.
ParsedRequest Parse(const std::string& raw) {
  ParsedRequest parsed;
  // The first blank line is the end of the head, so the same bytes inside the body do no harm.
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  parsed.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  parsed.request_line = head.substr(0, line_end);
  // line_end points at the line break before the next header. For "POST / HTTP/1.1\r\nA: b" it is
  // 15, the line starts at 17, and the pair becomes "A" and "b". The head was cut before its blank
  // line, so the last header has no break behind it and next becomes npos, which ends the loop.
  while (line_end != std::string::npos) {
    size_t next = head.find("\r\n", line_end + 2);
    std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    size_t colon = line.find(':');
    parsed.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    line_end = next;
  }
  return parsed;
}

// Fixes the order of the parts as file, uid, token, and the file's type as
// application/octet-stream whatever its extension. file_name must be passed as it appears on the
// wire, with quotes already escaped.
std::string ExpectedBody(const std::string& boundary, const std::string& file_name, const std::string& content,
                         const std::string& uid, const std::string& token) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"uid\"\r\n\r\n" + uid + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token + "\r\n--" + boundary + "--\r\n";
}

// Bytes that look like multipart syntax, NULs and every byte value, a bit over 1 MiB so
// that libcurl would ask for "Expect: 100-continue" unless told not to.
std::string AwkwardContent() {
  std::string content = "\r\n--not-the-boundary\r\n";
  for (int i = 0; content.size() < (1u << 20) + 4096; ++i) content.push_back(static_cast<char>(i * 7 % 256));
  return content;
}

// An upload with short limits: a silent host ends it within seconds.
UploadResult Send(const std::string& api, const std::string& uid, const std::string& token, const std::string& path,
                  const std::string& upload_name = {}, int64_t max_file_bytes = kMaxDownloadBytes) {
  // An empty upload_name leaves the file its own name.
  return SendUpload(api, uid, token, path, upload_name, max_file_bytes, {2, 1});
}

// GoogleTest builds a new fixture for each test, so every test starts with its own sandbox.
class UploadRequestTest : public ::testing::Test {
 protected:
  Sandbox sandbox_;
};

TEST_F(UploadRequestTest, SendsTheExactMultipartRequestDirectly) {
  // A proxy in the environment must not be used: it points at a closed port.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  // libcurl itself reads only the lowercase http_proxy; this spelling and the catch-all below are
  // set as well, so that none of the three can divert the upload.
  ScopedEnv http_proxy_upper("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  ScopedEnv os("OS", "Windows_NT");
  const std::string answer = R"({"code":200,"data":{"url":"http://host/x.jpg"}})";
  RawServer server([&](const std::string&, int) { return HttpAnswer("200 OK", answer); });
  const std::string content = AwkwardContent();
  test::WriteFile(sandbox_ / "photo one.jpg", content);
  test::WriteFile(sandbox_ / "say \"hi\".png", "png");
  // The query holds an escape, %20, to show that the address reaches the host as given, neither
  // decoded nor escaped again.
  const std::string api = server.Url("/api/v1/upload?x=1&y=%20");

  UploadResult first = Send(api, "u-17", "t0k3n", (sandbox_ / "photo one.jpg").string());
  UploadResult second = Send(api, "u-17", "t0k3n", (sandbox_ / "say \"hi\".png").string());
  // A file standing in for another is sent under the other's name.
  UploadResult third = Send(api, "u-17", "t0k3n", (sandbox_ / "say \"hi\".png").string(), "shown name.png");

  ASSERT_FALSE(first.error) << first.error.message();
  EXPECT_EQ(first.failed_step, UploadStep::kNone);
  EXPECT_EQ(first.body, answer);
  ASSERT_FALSE(second.error) << second.error.message();
  ASSERT_FALSE(third.error) << third.error.message();
  // Must stop the test on failure, as the loop below indexes three requests.
  ASSERT_EQ(server.requests().size(), 3u);
  std::vector<std::string> boundaries;
  for (int i = 0; i < 3; ++i) {
    ParsedRequest request = Parse(server.requests()[i]);
    EXPECT_EQ(request.request_line, "POST /api/v1/upload?x=1&y=%20 HTTP/1.1");
    EXPECT_EQ(request.header("User-Agent"), "Vexilo_Client_1.3.2Windows_NT_" + HostName());
    EXPECT_FALSE(request.header("Expect"));
    // The length is announced up front and equals the bytes received, so the body is not sent in
    // chunks.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    const std::string prefix = "multipart/form-data; boundary=";
    std::string content_type = request.header("Content-Type").value_or("");
    // Stops here on a mismatch, because the boundary is cut out of this header by the length of
    // the prefix.
    ASSERT_TRUE(content_type.starts_with(prefix)) << content_type;
    std::string boundary = content_type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    boundaries.push_back(boundary);
    if (i == 0) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print more than a megabyte of
      // binary data.
      EXPECT_TRUE(request.body == ExpectedBody(boundary, "photo one.jpg", content, "u-17", "t0k3n"));
    } else if (i == 1) {
      // A quote in a file name is sent with a backslash before it, or it would end the filename
      // parameter early.
      EXPECT_EQ(request.body, ExpectedBody(boundary, "say \\\"hi\\\".png", "png", "u-17", "t0k3n"));
    } else {
      EXPECT_EQ(request.body, ExpectedBody(boundary, "shown name.png", "png", "u-17", "t0k3n"));
    }
  }
  // Three distinct values show that each upload draws its own boundary.
  EXPECT_EQ(std::set<std::string>(boundaries.begin(), boundaries.end()).size(), 3u);
}

TEST_F(UploadRequestTest, UserAgentCarriesVersionOsAndHostName) {
  {
    // With OS unset nothing stands between the version and the underscore; no placeholder is put
    // in.
    ScopedEnv os("OS", nullptr);
    EXPECT_EQ(ClientUserAgent(), "Vexilo_Client_1.3.2_" + HostName());
  }
  {
    ScopedEnv os("OS", "Linux");
    EXPECT_EQ(ClientUserAgent(), "Vexilo_Client_1.3.2Linux_" + HostName());
  }
}

// A 307 obliges the client to repeat both method and body. The file therefore has to be read again
// from its start, after it was already sent in full to the first address.
TEST_F(UploadRequestTest, TemporaryRedirectSendsTheSameBodyAgain) {
  RawServer server([](const std::string&, int index) -> std::optional<std::string> {
    if (index == 0) return HttpAnswer("307 Temporary Redirect", "", "Location: /moved\r\n");
    return HttpAnswer("200 OK", "{}");
  });
  test::WriteFile(sandbox_ / "a.jpg", AwkwardContent());

  UploadResult result = Send(server.Url("/up"), "u", "t", (sandbox_ / "a.jpg").string());

  ASSERT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.body, "{}");
  ASSERT_EQ(server.requests().size(), 2u);
  ParsedRequest first = Parse(server.requests()[0]);
  ParsedRequest second = Parse(server.requests()[1]);
  EXPECT_EQ(second.request_line, "POST /moved HTTP/1.1");
  // The bodies are equal to the byte, so the boundary is the same in both as well.
  EXPECT_TRUE(first.body == second.body);
  EXPECT_EQ(second.header("Content-Length"), std::to_string(second.body.size()));
}

TEST_F(UploadRequestTest, AnyAnswerIsReadWholeWhateverItsStatus) {
  const std::string page = "<html><body>" + std::string(300000, 'x') + "</body></html>";
  RawServer server([&](const std::string&, int) {
    // No Content-Length is given, so only the closed connection marks the end of the page. The
    // status 500 is no failure at this level; what the answer means is left to the caller.
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + page;
  });
  test::WriteFile(sandbox_ / "a.jpg", "jpeg");

  UploadResult result = Send(server.Url("/"), "u", "t", (sandbox_ / "a.jpg").string());

  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.failed_step, UploadStep::kNone);
  EXPECT_TRUE(result.body == page);
}

// Each case has one thing wrong, so the step it reports can only come from that. The file cases
// expect an error about the file although their host is silent, and the address cases use a file
// that is fine.
TEST_F(UploadRequestTest, FailuresStopAtTheirStep) {
  constexpr int64_t kLimit = 4096;
  RawServer silent([](const std::string&, int) { return std::nullopt; });
  // Promises 100 bytes and closes after 8, so the transfer breaks off once the answer has begun.
  RawServer cut([](const std::string&, int) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"data\":");
  });
  // Announces no length, so the excess shows only by counting what arrives: one byte more than
  // allowed.
  RawServer huge([](const std::string&, int) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kMaxUploadAnswerBytes + 1, 'x');
  });
  // Announced too large: refused from its head, before 16 MiB are read.
  RawServer announced([](const std::string&, int) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\nConnection: close\r\n\r\n" +
           std::string(16 << 20, '[');
  });
  // Hosts that answer a byte now and then: the transfer's speed floor ends both, before or
  // after the answer began.
  RawServer head_trickles([](const std::string&, int) { return HttpAnswer("200 OK", "{}"); },
                          std::chrono::milliseconds(200));
  // The handler has to ask the server whether it is stopping, but it is passed to that server's
  // constructor. The pointer is filled in right after construction, before any request is made.
  const test::LoopbackServer* body_trickles_self = nullptr;
  test::LoopbackServer body_trickles([&](httplib::Server& server) {
    server.Post("/", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
        // Ends the otherwise endless answer once the server shuts down. Before that, it ends when
        // the client hangs up and the write fails.
        if (body_trickles_self->stopping()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return sink.write(" ", 1);
      });
    });
  });
  body_trickles_self = &body_trickles;
  // Nothing in the test listens on this port, so the connection is refused at once instead of
  // timing out.
  const int closed_port = test::FreeLoopbackPort();
  test::WriteFile(sandbox_ / "a.jpg", "jpeg");
  std::filesystem::create_directory(sandbox_ / "folder.jpg");
  ASSERT_EQ(::mkfifo((sandbox_ / "fifo.jpg").c_str(), 0600), 0);  // opening it must not block
  // One byte over the limit, 4,097 against 4,096, to test the boundary itself.
  test::WriteFile(sandbox_ / "large.jpg", std::string(kLimit + 1, 'x'));
  const std::string file = (sandbox_ / "a.jpg").string();

  struct Case {
    const char* name;
    std::string api;
    std::string path;
    UploadStep step;
  } cases[] = {
      {"missing file", silent.Url("/"), (sandbox_ / "gone.jpg").string(), UploadStep::kReadLocalFile},
      {"folder instead of a file", silent.Url("/"), (sandbox_ / "folder.jpg").string(), UploadStep::kRefusedFile},
      {"FIFO instead of a file", silent.Url("/"), (sandbox_ / "fifo.jpg").string(), UploadStep::kRefusedFile},
      {"larger than the limit", silent.Url("/"), (sandbox_ / "large.jpg").string(), UploadStep::kRefusedFile},
      {"empty address", "", file, UploadStep::kCreateRequest},
      {"not an address", "upload here", file, UploadStep::kCreateRequest},
      {"other scheme", "ftp://127.0.0.1/x", file, UploadStep::kCreateRequest},
      {"line break in the address", silent.Url("/\r\nX-Evil: 1"), file, UploadStep::kCreateRequest},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", file, UploadStep::kSend},
      {"accepts and stalls", silent.Url("/"), file, UploadStep::kSend},
      {"answer head trickles", head_trickles.Url("/"), file, UploadStep::kSend},
      {"answer body trickles", body_trickles.Url("/"), file, UploadStep::kReadAnswer},
      {"answer cut short", cut.Url("/"), file, UploadStep::kReadAnswer},
      {"answer too large", huge.Url("/"), file, UploadStep::kReadAnswer},
      {"answer announced too large", announced.Url("/"), file, UploadStep::kReadAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    UploadResult result = Send(c.api, "u", "secret-token", c.path, "", kLimit);
    // Far more than Send's short limits need; it catches a transfer or an open that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(result.failed_step, c.step);
    // Failing here ends the test, since the checks below only make sense for a real error.
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error.message().empty());
    // The token is part of every upload body, so an error text that quoted the request would give
    // it away.
    EXPECT_EQ(result.error.message().find("secret-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexilo
