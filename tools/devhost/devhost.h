#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexilo::devhost {

struct Options {
  std::filesystem::path storage;  // created when missing
  std::string uid;
  std::string token;
  std::string client_name = "vexilo-devhost";
};

// How the upload address answers. Everything but kNormal exists so that the client's tests
// can meet the odd answers real hosts give.
enum class Mode {
  kNormal,
  kHttp500WithData,  // stores the image and answers the usual JSON, but with HTTP status 500
  kHtmlError,        // a 502 HTML page, nothing stored
  kStall,            // waits (see SetMode) before answering normally; Stop() cuts the wait short
  kEmptyBody,        // status 200 with an empty body, nothing stored
};

// What the last upload request looked like on the wire, for tests of the sending side.
struct ReceivedUpload {
  std::string user_agent;
  std::string content_type;              // the whole header, boundary included
  std::vector<std::string> field_names;  // multipart parts in the order they arrived
  std::string file_name;
  std::string file_content_type;
  std::string file_bytes;
  std::string uid;
  bool authorized = false;  // whether uid and token matched; the token itself is not kept
};

// A development image host speaking the upload interface on a loopback port: it checks the
// UID and token, stores images under the storage folder and serves them, a thumbnail and a
// deletion link.
class DevHost {
 public:
  explicit DevHost(Options options);
  ~DevHost();
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  // Binds host:port (port 0 picks a free one) and serves on a thread of its own.
  // Returns the bound port, or -1 when binding fails or the host already runs.
  int Start(const std::string& host, int port);
  void Stop();

  int port() const;
  std::string BaseUrl() const;    // "http://127.0.0.1:PORT"
  std::string UploadUrl() const;  // BaseUrl() + "/api/v1/upload"

  void SetMode(Mode mode, std::chrono::milliseconds stall = std::chrono::seconds(30));

  int UploadCount() const;  // upload requests received, whatever their outcome
  std::optional<ReceivedUpload> LastUpload() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexilo::devhost
