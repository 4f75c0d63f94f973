#include "api/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "api/cors.h"
#include "api/elastic_task_queue.h"
#include "api/form_reader.h"
#include "api/guarded_server.h"
#include "api/routes.h"
#include "base/page_origin.h"
#include "base/temp_folder.h"
#include "base/text.h"
#include "base/time_format.h"
#include "platform/bind_probe.h"
#include "platform/embedded.h"
#include "platform/page_routes.h"
#include "platform/peer_owner.h"

namespace vexilo {
namespace {

thread_local std::chrono::steady_clock::time_point request_started;

// A connection thread with nothing to do ends after this long.
constexpr std::chrono::seconds kIdleThreadTime{5};

HttpRequest ToHttpRequest(const httplib::Request& req) {
  HttpRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [key, value] : req.params) request.query.emplace(key, value);
  for (const auto& [key, value] : req.headers) request.headers.emplace(AsciiLower(key), value);
  return request;
}

void Apply(HttpResponse response, httplib::Response& res) {
  res.status = response.status;
  for (const auto& [name, value] : response.headers) res.set_header(name, value);
  const std::string type = response.content_type.empty() ? "text/plain" : response.content_type;
  if (response.next_piece) {
    // Written as it is made, so that a large body never sits in memory whole.
    auto first = std::make_shared<std::string>(std::move(response.body));
    res.set_chunked_content_provider(type, [first, next = std::move(response.next_piece)](
                                               size_t, httplib::DataSink& sink) {
      std::string piece = std::move(*first);
      first->clear();
      bool more = false;
      try {
        std::string rest;
        more = next(rest);
        piece += rest;
      } catch (const std::exception& e) {
        std::cerr << "[Recovery] body piece: " << e.what() << std::endl;
        return false;
      }
      if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
      if (!more) sink.done();
      return true;
    });
  } else if (!response.body.empty() || !response.content_type.empty()) {
    res.set_content(response.body, type);
  }
}

// Recovery: an exception escaping a handler is reported and answered 500 with an empty body;
// the CORS headers set before the handler stay on the answer.
void Recover(const httplib::Request& req, httplib::Response& res, const std::string& what) {
  std::cerr << "[Recovery] panic recovered: " << what << " while serving " << req.method << " " << req.path
            << std::endl;
  res.status = 500;
  res.body.clear();
}

// A body that was cut short or went over its cap is answered here, 413 or 400, and its
// connection closed; true when it was.
bool RefusedBody(BodyRead read, httplib::Response& res) {
  if (read == BodyRead::kOk) return false;
  const bool too_large = read == BodyRead::kTooLarge || res.status == 413 || GuardedServer::BodyOverLimit();
  res.status = too_large ? 413 : 400;
  GuardedServer::CloseAfterAnswer();
  return true;
}

template <class Body>
void Guarded(const httplib::Request& req, httplib::Response& res, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Recover(req, res, e.what());
  } catch (...) {
    Recover(req, res, "unknown exception");
  }
}

// Loopback is shared by every account on the machine, and the CORS checks stop web pages only:
// another user's program could read the upload token, point the upload address at its own
// server and have this client send it the user's private files. Only this user's programs
// (and root's) are answered; a peer whose owner cannot be told is refused.
bool FromThisUser(int connected_socket) {
  Result<uint32_t> owner = platform::PeerOwnerOf(connected_socket);
  return !owner.error && (owner.value == platform::ProcessOwner() || owner.value == 0);
}

// Answers a request refused before its body was read with the status. The body left on the
// connection would be read as the next request: the connection closes after the answer instead.
httplib::Server::HandlerResponse RefusedUnread(const httplib::Request& req, httplib::Response& res, int status) {
  res.status = status;
  const std::string length = req.get_header_value("Content-Length");
  if (req.has_header("Transfer-Encoding") || (!length.empty() && length != "0")) GuardedServer::CloseAfterAnswer();
  return httplib::Server::HandlerResponse::Handled;
}

std::string AccessTime() { return LocalTimeText("%Y/%m/%d - %H:%M:%S"); }

// The body a request announces is larger than its route takes.
bool AnnouncesMoreThan(const httplib::Request& req, size_t max_bytes) {
  const std::string length = req.get_header_value("Content-Length");
  unsigned long long announced = 0;
  auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), announced);
  return error == std::errc::result_out_of_range || (error == std::errc() && announced > max_bytes);
}

// The largest body any request may send: the library refuses more before a handler sees it.
size_t LargestBody(size_t max_body_bytes) {
  for (const Route& route : Routes()) {
    if (route.files != nullptr) max_body_bytes = std::max(max_body_bytes, route.files->max_body_bytes);
  }
  return max_body_bytes;
}

// The files a request's parts were written to, removed when the request has been answered.
class ReceivedFiles {
 public:
  explicit ReceivedFiles(const HttpRequest& request) : request_(request) {}
  ~ReceivedFiles() {
    for (const BodyPart& part : request_.parts) {
      if (!part.path.empty()) ::unlink(part.path.c_str());
    }
  }
  ReceivedFiles(const ReceivedFiles&) = delete;
  ReceivedFiles& operator=(const ReceivedFiles&) = delete;

 private:
  const HttpRequest& request_;
};

}  // namespace

struct ApiServer::Impl {
  ServerOptions options;
  Client* client = nullptr;
  CorsPolicy policy;
  std::vector<std::unique_ptr<GuardedServer>> servers;
  std::vector<int> listening_fds;  // one per server; closed by the server once it serves
  std::vector<std::thread> threads;
  std::deque<std::atomic<bool>> finished;  // one per server, set when its thread leaves listen
  int port = -1;

  // listening_fd receives the listening socket once the server binds.
  void Configure(httplib::Server& server, int* listening_fd);
  // Closes the sockets of the servers bound but never served (the library's stop() leaves
  // them open) and forgets those servers.
  void DropUnserved();
  void ServeInterface(httplib::Server& server);
};

void ApiServer::Impl::Configure(httplib::Server& server, int* listening_fd) {
  size_t threads_per_server = options.threads;
  server.new_task_queue = [threads_per_server] {
    return new ElasticTaskQueue(threads_per_server, kIdleThreadTime);
  };
  // Without it every answer waits for the peer's delayed ACK, about 40 ms.
  server.set_tcp_nodelay(true);
  // The library's default sets SO_REUSEPORT, which lets a second process bind the same port
  // without an error and share the traffic; SO_REUSEADDR alone only eases restarts.
  server.set_socket_options([listening_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening_fd = sock;
  });
  // Each route's own cap is set per request in the pre-routing handler below.
  server.set_payload_max_length(LargestBody(options.max_body_bytes));

  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_started);
    char latency[32];
    std::snprintf(latency, sizeof latency, "%10.3fms", elapsed.count());
    std::printf("[VX] %s | %3d | %s | %15s | %-7s \"%s\"\n", AccessTime().c_str(), res.status, latency,
                req.remote_addr.c_str(), req.method.c_str(), req.path.c_str());
    std::fflush(stdout);
  });

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    request_started = std::chrono::steady_clock::now();
    if (GuardedServer::PeerRefused()) {
      res.status = 403;
      GuardedServer::CloseAfterAnswer();
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request the client itself sent to the outside world that a link or redirect led back
    // here: it must never act on the client (the connection guard stops it first; this is
    // the second wall).
    if (req.has_header(kOutgoingRequestHeader)) return RefusedUnread(req, res, 403);
    HttpResponse cors;
    CorsVerdict verdict = CORS(policy, req.method, req.get_header_value("Origin"), req.get_header_value("Host"),
                               req.get_header_value("Sec-Fetch-Site"), cors);
    if (verdict == CorsVerdict::kForbidden) return RefusedUnread(req, res, 403);
    for (const auto& [name, value] : cors.headers) res.set_header(name, value);
    if (verdict == CorsVerdict::kPreflight) return RefusedUnread(req, res, 204);
    // Decided before the body is read: the library would otherwise answer HEAD through the
    // GET routes (running them), and other methods with 400 or its 8 KiB form limit's 413.
    bool interface_file = options.serve_interface && (req.method == "GET" || req.method == "HEAD") &&
                          req.path.rfind("/api/", 0) != 0;
    const Route* route = FindRoute(req.method, req.path);
    if (!interface_file && route == nullptr) return RefusedUnread(req, res, 404);
    // Only a route that takes files may receive a large body; every other keeps the small cap.
    const size_t max_body_bytes =
        route != nullptr && route->files != nullptr ? route->files->max_body_bytes : options.max_body_bytes;
    if (AnnouncesMoreThan(req, max_body_bytes)) return RefusedUnread(req, res, 413);
    GuardedServer::LimitBody(max_body_bytes);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    const bool plain_answer = res.status == 404 || res.status == 413;
    if (!res.body.empty() || !plain_answer) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(res.status == 404 ? "404 page not found" : "request body too large", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));

  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
      Recover(req, res, "unknown exception");
    } catch (const std::exception& e) {
      Recover(req, res, e.what());
    } catch (...) {
      Recover(req, res, "unknown exception");
    }
  });

  for (const Route& route : Routes()) {
    Handler handler = route.handler;
    if (route.files != nullptr) {
      const FileIntake intake = *route.files;
      server.Post(route.path, [client = client, handler, intake](const httplib::Request& req, httplib::Response& res,
                                                                 const httplib::ContentReader& reader) {
        Guarded(req, res, [&] {
          HttpRequest request = ToHttpRequest(req);
          ReceivedFiles received(request);
          Result<std::string> folder = TempFolder();
          if (folder.error) throw std::runtime_error("temporary folder: " + folder.error.message());
          // The body goes to disk as it arrives; a body cut short or over the cap reaches no
          // handler, as for every form.
          if (RefusedBody(ReadFormWithFiles(req, reader, intake, folder.value, request), res)) return;
          Apply(handler(*client, request), res);
        });
      });
    } else if (std::string(route.method) == "POST") {
      size_t max_body_bytes = options.max_body_bytes;
      server.Post(route.path, [client = client, handler, max_body_bytes](const httplib::Request& req,
                                                                         httplib::Response& res,
                                                                         const httplib::ContentReader& reader) {
        Guarded(req, res, [&] {
          HttpRequest request = ToHttpRequest(req);
          // A body cut short or over the cap reaches no handler: a partial form would be
          // taken for a complete one (an empty proxy, a truncated URL list).
          if (RefusedBody(ReadForm(req, reader, max_body_bytes, request.form, &request.json_body), res)) return;
          Apply(handler(*client, request), res);
        });
      });
    } else {
      server.Get(route.path, [client = client, handler](const httplib::Request& req, httplib::Response& res) {
        Guarded(req, res, [&] { Apply(handler(*client, ToHttpRequest(req)), res); });
      });
    }
  }
  if (options.serve_interface) ServeInterface(server);
}

void ApiServer::Impl::DropUnserved() {
  for (size_t i = threads.size(); i < servers.size(); ++i) {
    if (listening_fds[i] >= 0) ::close(listening_fds[i]);
  }
  servers.resize(threads.size());
  listening_fds.resize(threads.size());
}

void ApiServer::Impl::ServeInterface(httplib::Server& server) {
  // The embedded file at the path, or 404.
  auto serve = [](const std::string& path, const char* cache_control, httplib::Response& res) {
    const platform::EmbeddedFile* file = platform::FindEmbeddedFile(path);
    if (file == nullptr) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", cache_control);
    res.set_content(std::string(file->data), std::string(file->mime_type));
  };
  for (std::string_view path : platform::kPageRoutes) {
    server.Get(std::string(path),
               [serve](const httplib::Request&, httplib::Response& res) { serve("/index.html", "no-cache", res); });
  }
  // Asset names carry a hash of their content.
  server.Get(R"(/assets/[^/]+)", [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req.path, "public, max-age=31536000, immutable", res);
  });
}

ApiServer::ApiServer(ServerOptions options, Client& client) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->client = &client;
}

ApiServer::~ApiServer() { Stop(); }

namespace {

std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Error BindFailure(const std::string& host, int port) {
  std::string message = "listen tcp " + HostPort(host, port) + ": address already in use";
  if (std::optional<uint32_t> owner = platform::ListenerOwner({host, port})) {
    message += ", held by " + platform::AccountText(*owner);
  }
  return Error(message);
}

}  // namespace

int ApiServer::Bind(Error* failure) {
  auto& options = impl_->options;
  int port = options.port;
  for (size_t i = 0; i < options.hosts.size(); ++i) {
    const std::string& host = options.hosts[i];
    ConnectionLimits limits;
    limits.idle = options.idle_timeout;
    limits.head = options.head_timeout;
    limits.max_body_bytes = options.max_body_bytes;
    limits.max_requests = 1000;
    auto server = std::make_unique<GuardedServer>(limits, FromThisUser);
    int listening_fd = -1;
    impl_->Configure(*server, &listening_fd);  // socket options apply when binding
    bool bound;
    if (port == 0) {
      port = server->bind_to_any_port(host);
      bound = port > 0;
    } else {
      bound = server->bind_to_port(host, port);
    }
    server->set_socket_options([](int) {});  // listening_fd is gone after this round
    if (!bound) {
      const platform::BindProbe probe = port > 0 ? platform::ProbeBind(host, port) : platform::BindProbe::kHeld;
      if (i > 0 && probe == platform::BindProbe::kAbsent) continue;  // no IPv6 loopback here
      if (failure != nullptr) {
        *failure = probe == platform::BindProbe::kHeld ? BindFailure(host, port)
                                             : Error("listen tcp " + HostPort(host, port) + ": cannot bind");
      }
      impl_->DropUnserved();
      return -1;
    }
    // The library listens with a backlog of 5: a burst of connections, the page's among them,
    // would wait for the kernel's connection retries (1 s, 3 s, ...) instead of its turn.
    if (listening_fd >= 0) ::listen(listening_fd, SOMAXCONN);
    impl_->servers.push_back(std::move(server));
    impl_->listening_fds.push_back(listening_fd);
  }
  impl_->port = port;
  impl_->policy.port = port;
  impl_->policy.allowed_origins = {kPageOrigin};
  if (options.serve_interface) {
    impl_->policy.allowed_origins.push_back("http://localhost:" + std::to_string(port));
    impl_->policy.allowed_origins.push_back("http://127.0.0.1:" + std::to_string(port));
  }
  return port;
}

void ApiServer::Serve() {
  for (size_t i = impl_->threads.size(); i < impl_->servers.size(); ++i) {
    httplib::Server* raw = impl_->servers[i].get();
    std::atomic<bool>& finished = impl_->finished.emplace_back(false);
    impl_->threads.emplace_back([raw, &finished] {
      raw->listen_after_bind();
      finished = true;
    });
  }
}

int ApiServer::Start(Error* failure) {
  int port = Bind(failure);
  if (port > 0) Serve();
  return port;
}

void ApiServer::Stop() {
  impl_->DropUnserved();
  for (size_t i = 0; i < impl_->servers.size(); ++i) {
    // stop() is a no-op until the serving thread has entered its loop, which would then run
    // forever; that thread is started by Start, so the wait is short.
    while (i < impl_->finished.size() && !impl_->finished[i] && !impl_->servers[i]->is_running()) {
      std::this_thread::yield();
    }
    impl_->servers[i]->stop();
  }
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
  impl_->threads.clear();
  impl_->finished.clear();
  impl_->servers.clear();
  impl_->listening_fds.clear();
}

int ApiServer::port() const { return impl_->port; }

}  // namespace vexilo
