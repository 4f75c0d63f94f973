/*
 * Drives the client's HTTP API from tests over the loopback address. The harness starts a real
 * server on a port the system picks, and its request methods only build a call and pass it to
 * Send, which performs it with libcurl and gathers status, headers and body. RawConnection goes
 * round libcurl to put exact bytes on a socket, and keeps what it reads beyond one answer for the
 * next read. Failed transfers and reads come back as plain values for the test to judge; only a
 * server that does not start throws.
 */
#include "support/api_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "api/server.h"

namespace vexilo::test {
namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called for each header line, the status line included, which is passed over when it has no
// colon. "Content-Type: text/html" is stored as content-type with the value text/html. If a header
// is repeated, the last one wins.
size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

}  // namespace

// Parsing is told not to throw, so a body that is not JSON gives a discarded value the test can
// check.
nlohmann::json ApiAnswer::Json() const { return nlohmann::json::parse(body, nullptr, false); }

// Names are stored in lower case, so the caller must ask in lower case. A missing header and an
// empty one look the same.
std::string ApiAnswer::Header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

ApiAnswer Send(int port, const ApiCall& call) {
  ApiAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return answer;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + call.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment from taking over requests meant for the local server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Naming the method alone would leave libcurl waiting for a body that a HEAD answer never
  // carries.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the body must live until the transfer is done. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (!call.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
  }
  // An empty value removes the Expect header that libcurl may add to larger posts, which would
  // make it pause for an interim answer.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const std::string& header : call.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  // The status is set only after a complete transfer; on failure it keeps its initial value,
  // though part of the headers or body may already be there.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// Percent-encodes text for use in a target: "a b/c" becomes a%20b%2Fc. The buffer is libcurl's and
// must go back through curl_free.
std::string Escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

// A failure leaves fd_ at -1 and throws nothing; it shows when Write returns false or ReadAnswer
// gives an empty string.
RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Write(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error, where SIGPIPE would kill the test program.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConnection::ReadAnswer(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Gives the size of the first whole answer in pending_, or 0 while bytes are missing. With the
  // blank line at offset 40 and a content-length of 5 that is 40 + 4 + 5 = 49. An answer without a
  // length counts as complete at the blank line.
  auto complete = [this]() -> size_t {
    size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = pending_.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t length = 0;
    size_t at = head.find("\r\ncontent-length:");
    // 17 is the length of the text searched for, line break and colon included, so the number
    // starts right after it.
    if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    return pending_.size() >= end + 4 + length ? end + 4 + length : 0;
  };
  while (true) {
    // Buffered bytes are tried before the socket, since one read may have brought in several
    // answers.
    if (size_t size = complete()) {
      std::string answer = pending_.substr(0, size);
      pending_.erase(0, size);
      return answer;
    }
    // The time left is worked out anew on each pass, so a server that sends in small pieces cannot
    // stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

ApiHarness::ApiHarness(const std::string& config_toml, bool serve_interface, ClientOptions client_options)
    : env_(config_toml, std::move(client_options)) {
  ServerOptions options;
  options.hosts = {"127.0.0.1"};
  // Port 0 lets the system choose a free port, which Start returns, so the harness needs no fixed
  // port.
  options.port = 0;
  options.serve_interface = serve_interface;
  server_ = std::make_unique<ApiServer>(options, env_.client());
  port_ = server_->Start();
  if (port_ <= 0) throw std::runtime_error("the API server did not start");
}

ApiHarness::~ApiHarness() { server_->Stop(); }

ApiAnswer ApiHarness::Get(const std::string& target, std::vector<std::string> headers) const {
  return Send(port_, {"GET", target, "", std::move(headers)});
}

ApiAnswer ApiHarness::PostForm(const std::string& target, const std::string& body,
                               const std::string& content_type) const {
  return Send(port_, {"POST", target, body, {"Content-Type: " + content_type}});
}

ApiAnswer ApiHarness::PostMultipart(const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& fields) const {
  // The boundary must not occur in any field value, or the server would end that field early. Two
  // more dashes after the last one close the body.
  const std::string boundary = "----vexilo-test-boundary-7MA4YWxkTrZu0gW";
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return Send(port_, {"POST", target, body, {"Content-Type: multipart/form-data; boundary=" + boundary}});
}

}  // namespace vexilo::test
