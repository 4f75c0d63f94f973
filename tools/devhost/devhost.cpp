/*
 * Runs an HTTP server for image uploads on a thread of its own and can be told to answer badly on
 * purpose. An upload is read in full, recorded under the mutex, answered early or stalled
 * according to the mode, then checked and passed to the store, whose result becomes JSON with
 * links built from the bound host and port. Handlers return an Answer, which one wrapper sends,
 * turning exceptions into JSON errors. Start must bind before it launches the serving thread, and
 * Stop must wake stalled uploads before it joins that thread.
 */
#include "devhost.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "image_probe.h"
#include "image_store.h"
#include "same_secret.h"

namespace vexilo::devhost {
namespace {

// Enough for any photo; the limit only keeps a runaway client from filling the memory.
constexpr std::size_t kMaxUploadBytes = std::size_t{256} << 20;
// Many upload workers run at once and stalled answers hold their thread, so the default
// pool of a few threads would serialise the client's tests.
constexpr std::size_t kThreads = 32;

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The code goes into both the HTTP status and the body, so JsonError(404, ...) sends status 404
// with "code":404. Here data is an empty string, while successful answers carry an object.
Answer JsonError(int code, const std::string& msg) {
  nlohmann::json body = {{"code", code}, {"msg", msg}, {"data", ""}};
  return {code, "application/json", body.dump()};
}

void Send(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type);
}

std::string HttpBase(const std::string& host, int port) {
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The first part wins when a name is repeated. The result points into parts, so it is valid only
// while that vector stays unchanged.
const httplib::MultipartFormData* Field(const std::vector<httplib::MultipartFormData>& parts,
                                        const std::string& name) {
  for (const auto& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

}  // namespace

struct DevHost::Impl {
  explicit Impl(Options opts) : options(std::move(opts)), store(options.storage) {}

  void Route(httplib::Server& server);
  Answer Upload(const httplib::Request& req, const httplib::ContentReader& reader);
  Answer StoreUpload(const std::vector<httplib::MultipartFormData>& parts);
  Answer ServeFile(const std::string& relative_path, bool thumbnail) const;
  Answer DeleteImage(const std::string& imgid, const std::string& key);
  bool WaitStall(std::chrono::milliseconds stall);

  Options options;
  ImageStore store;

  // Non-null means the host counts as running: Start refuses to run again while it is set, and
  // Stop does nothing once it is reset.
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Tells a loop that has ended from one that has not begun; without it the waits in Start and
  // Stop would spin forever after a failed listen.
  std::atomic<bool> listen_done{false};
  // Host and port are written only in Start, before the serving thread is launched, so handlers
  // read them without the mutex.
  std::string host;
  int port = -1;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable stopping_changed;
  bool stopping = false;
  Mode mode = Mode::kNormal;
  std::chrono::milliseconds stall{0};
  int upload_count = 0;
  std::optional<ReceivedUpload> last_upload;
};

namespace {

// Handlers never let an exception reach httplib: a failure becomes a JSON error answer.
template <class F>
void SendGuarded(httplib::Response& res, F produce) {
  try {
    Send(res, produce());
  } catch (const std::exception& e) {
    Send(res, JsonError(500, std::string("internal error: ") + e.what()));
  } catch (...) {
    Send(res, JsonError(500, "internal error"));
  }
}

}  // namespace

void DevHost::Impl::Route(httplib::Server& svr) {
  svr.Post("/api/v1/upload",
           [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
             SendGuarded(res, [&] { return Upload(req, reader); });
           });
  // The path after the prefix contains slashes ("2024/05/abc.png"), hence .+ here, while the
  // delete route uses [^/]+ to split id from key.
  svr.Get(R"(/i/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    SendGuarded(res, [&] { return ServeFile(req.matches[1], false); });
  });
  svr.Get(R"(/thumb/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    SendGuarded(res, [&] { return ServeFile(req.matches[1], true); });
  });
  svr.Get(R"(/delete/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    SendGuarded(res, [&] { return DeleteImage(req.matches[1], req.matches[2]); });
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // httplib also calls this for error statuses that a handler set itself. The body check keeps
    // those messages and the 502 page, so only bare failures such as an unmatched path get this
    // text.
    if (res.body.empty()) Send(res, JsonError(res.status, "no such resource"));
  });
}

bool DevHost::Impl::WaitStall(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex);
  // The predicate form ignores spurious wake-ups and returns the value of stopping, so true from
  // this method means the full time passed and false means Stop interrupted it. The mutex is
  // released during the wait, so other uploads carry on.
  return !stopping_changed.wait_for(lock, duration, [this] { return stopping; });
}

Answer DevHost::Impl::Upload(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::vector<httplib::MultipartFormData> parts;
  bool read_ok = false;
  if (req.is_multipart_form_data()) {
    // The first callback runs at each part's header and the second for its content, possibly in
    // several chunks, so data belongs to the part pushed last.
    read_ok = reader(
        [&](const httplib::MultipartFormData& header) {
          parts.push_back(header);
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (parts.empty()) return false;
          parts.back().content.append(data, length);
          return true;
        });
  } else {
    // The body is consumed even though it is useless, so that its bytes are not left on a
    // keep-alive connection. read_ok stays false, which leads to the 400 below.
    reader([](const char*, std::size_t) { return true; });
  }

  // These lookups must follow the reading, since push_back may move the parts and leave the
  // pointers dangling.
  const httplib::MultipartFormData* file = Field(parts, "file");
  const httplib::MultipartFormData* uid = Field(parts, "uid");
  const httplib::MultipartFormData* token = Field(parts, "token");
  const bool authorized = uid != nullptr && token != nullptr && SameSecret(uid->content, options.uid) &&
                          SameSecret(token->content, options.token);

  Mode current_mode;
  std::chrono::milliseconds current_stall;
  {
    // The lock has to end before the switch below, because WaitStall takes the same mutex.
    std::lock_guard lock(mutex);
    ++upload_count;
    ReceivedUpload received;
    received.user_agent = req.get_header_value("User-Agent");
    received.content_type = req.get_header_value("Content-Type");
    for (const auto& part : parts) received.field_names.push_back(part.name);
    if (file != nullptr) {
      received.file_name = file->filename;
      received.file_content_type = file->content_type;
      received.file_bytes = file->content;
    }
    if (uid != nullptr) received.uid = uid->content;
    received.authorized = authorized;
    last_upload = std::move(received);
    // Mode and stall are copied together, so a SetMode call during this request affects later
    // uploads only.
    current_mode = mode;
    current_stall = stall;
  }

  // The HTML and empty answers return before any validation, so a wrong token or a broken body
  // gets them too. The remaining modes go on to the checks below.
  switch (current_mode) {
    case Mode::kHtmlError:
      return {502, "text/html",
              "<html><head><title>502 Bad Gateway</title></head>"
              "<body><h1>502 Bad Gateway</h1></body></html>"};
    case Mode::kEmptyBody:
      return {200, "application/json", ""};
    case Mode::kStall:
      if (!WaitStall(current_stall)) return JsonError(503, "the host is shutting down");
      break;
    case Mode::kNormal:
    case Mode::kHttp500WithData:
      break;
  }

  Answer answer;
  // The order matters: a broken body may lack its uid and token parts, and is reported as
  // malformed rather than unauthorized.
  if (!read_ok) {
    answer = JsonError(400, "the request is not a well-formed multipart/form-data body");
  } else if (!authorized) {
    answer = JsonError(401, "UID or token is wrong");
  } else if (file == nullptr) {
    answer = JsonError(400, "the request has no \"file\" part");
  } else {
    answer = StoreUpload(parts);
  }
  // Only the HTTP status changes. A stored image still has "code":200 in its body, and a wrong
  // token still has "code":401.
  if (current_mode == Mode::kHttp500WithData) answer.status = 500;
  return answer;
}

// The caller must have made sure that a "file" part exists, as Upload does, because the lookup is
// dereferenced unchecked.
Answer DevHost::Impl::StoreUpload(const std::vector<httplib::MultipartFormData>& parts) {
  const std::string& bytes = Field(parts, "file")->content;
  // The kind comes from the bytes alone; the file name and content type the client sent play no
  // part.
  const std::optional<ImageInfo> info = ProbeImage(bytes);
  if (!info) return JsonError(415, "the file is not an image (PNG, JPEG, GIF, WebP or BMP)");
  Result<StoredImage> saved = store.Save(bytes, *info);
  // The detailed message goes to stderr, and the client gets only a general one.
  if (saved.error) {
    std::cerr << "vexilo-devhost: " << saved.error.message() << '\n';
    return JsonError(500, "the image could not be stored");
  }
  const StoredImage& image = saved.value;
  const std::string base = HttpBase(host, port);
  nlohmann::json data = {
      {"relative_path", image.relative_path},
      {"url", base + "/i/" + image.relative_path},
      {"thumbnail_url", base + "/thumb/" + image.relative_path},
      {"image_width", image.info.width},
      {"image_height", image.info.height},
      {"client_name", options.client_name},
      {"imgid", image.imgid},
      {"delete", base + "/delete/" + image.imgid + "/" + image.delete_key},
  };
  nlohmann::json body = {{"code", 200}, {"msg", "upload succeeded"}, {"data", data}};
  return {200, "application/json", body.dump()};
}

Answer DevHost::Impl::ServeFile(const std::string& relative_path, bool thumbnail) const {
  const std::optional<std::filesystem::path> file = store.Resolve(relative_path, thumbnail);
  if (!file) return JsonError(404, "no such image");
  // The file can vanish between Resolve and this read, for example through a concurrent delete,
  // which then counts as not found.
  std::optional<std::string> bytes = ReadWhole(*file);
  if (!bytes) return JsonError(404, "no such image");
  // The type follows the resolved path, not the request: a PNG's thumbnail is a .jpg and gives
  // image/jpeg, while a fallback to the full image gives image/png. extension() includes the dot,
  // so ".png" is cut to "png".
  const std::optional<ImageKind> kind = KindFromExtension(file->extension().string().substr(1));
  return {200, kind ? std::string(ContentTypeOf(*kind)) : "application/octet-stream", std::move(*bytes)};
}

Answer DevHost::Impl::DeleteImage(const std::string& imgid, const std::string& key) {
  switch (store.Delete(imgid, key)) {
    case ImageStore::DeleteOutcome::kDeleted: {
      nlohmann::json body = {{"code", 200}, {"msg", "deleted"}, {"data", {{"imgid", imgid}}}};
      return {200, "application/json", body.dump()};
    }
    case ImageStore::DeleteOutcome::kWrongKey:
      return JsonError(403, "the deletion key is wrong");
    case ImageStore::DeleteOutcome::kUnknownImage:
      break;
  }
  return JsonError(404, "no such image");
}

DevHost::DevHost(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The serving thread holds a raw pointer to Impl, so it must be joined before impl_ is destroyed.
DevHost::~DevHost() { Stop(); }

int DevHost::Start(const std::string& host, int port) {
  if (impl_->server) return -1;
  std::error_code ec;
  // An existing folder is not an error here.
  std::filesystem::create_directories(impl_->options.storage, ec);
  if (ec) return -1;

  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server->set_payload_max_length(kMaxUploadBytes);
  // Short, so that Stop() does not wait long on a client's idle keep-alive connection.
  server->set_keep_alive_timeout(1);
  // httplib's default SO_REUSEPORT would let a second host bind the same port and share the
  // traffic silently; SO_REUSEADDR alone still allows a quick restart on a fixed port.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->Route(*server);

  const int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  // The server is still a local at this point, so a failed bind leaves impl_->server null and
  // Start can be tried again.
  if (bound <= 0) return -1;
  {
    // A previous Stop left this set; without the reset, stalled uploads after a restart would end
    // at once with 503.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
  // Wildcard addresses are fine to listen on but useless in a link.
  impl_->host = (host == "0.0.0.0" || host == "::" || host.empty()) ? "127.0.0.1" : host;
  impl_->port = bound;
  impl_->listen_done = false;
  // Must come before the thread starts, because the thread dereferences impl->server.
  impl_->server = std::move(server);
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    impl->listen_done = true;
  });
  // The socket already accepts connections into its backlog; waiting for the loop makes
  // a Stop() right after Start() safe, since httplib ignores stop() before it runs.
  while (!impl_->server->is_running() && !impl_->listen_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop ended right away, so Stop joins the finished thread and clears the server, leaving
  // the host ready for another Start.
  if (impl_->listen_done) {
    Stop();
    return -1;
  }
  return bound;
}

void DevHost::Stop() {
  if (!impl_->server) return;
  {
    // Setting the flag under the mutex keeps a stalled upload from checking it, missing the
    // notification and then sleeping its full time.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  while (!impl_->server->is_running() && !impl_->listen_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server->stop();
  // The loop finishes its running handlers before it returns, so this join can take as long as
  // they do. The server may be destroyed only afterwards, since the thread uses it to the end.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

// Gives -1 before the first successful bind and keeps the last port after Stop.
int DevHost::port() const { return impl_->port; }

std::string DevHost::BaseUrl() const { return HttpBase(impl_->host, impl_->port); }

std::string DevHost::UploadUrl() const { return BaseUrl() + "/api/v1/upload"; }

// May be called while the host runs. An upload that is already stalled keeps the duration it
// started with.
void DevHost::SetMode(Mode mode, std::chrono::milliseconds stall) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
  impl_->stall = stall;
}

// The count is not reset by Stop or Start, so tests on a reused host should compare differences.
int DevHost::UploadCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upload_count;
}

// Returns a copy, file bytes included, so a later upload can't change what the caller holds.
std::optional<ReceivedUpload> DevHost::LastUpload() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_upload;
}

}  // namespace vexilo::devhost
