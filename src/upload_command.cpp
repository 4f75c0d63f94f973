#include "upload_command.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "api/http_message.h"
#include "api/link_formats.h"
#include "base/files.h"
#include "base/page_origin.h"
#include "base/temp_folder.h"
#include "base/messages.h"
#include "data_home.h"
#include "model/config.h"
#include "net/http_client.h"
#include "pipeline/client.h"
#include "pipeline/quick_upload.h"
#include "platform/peer_owner.h"

namespace vexilo {
namespace {

// The running client's answer is a few lines per image.
constexpr size_t kMaxAnswerBytes = 1 << 20;
// Finding out whether the client runs must not keep an editor waiting.
constexpr long kConnectTimeoutMs = 2000;
// The client uploads inside the request: up to 20 images, 4 at a time, each bounded by the
// upload's own time limits, and retries within a minute. Past this the client is stuck.
constexpr long kAnswerTimeoutSeconds = 30 * 60;

struct Command {
  std::string format = "url";
  std::vector<std::string> files;
};

int UsageError(const std::string& what) {
  std::cerr << "vexilo-client upload: " << what << "\n\n" << Usage();
  return 2;
}

// The parsed command, or the exit status when it is not to run (help, a usage error).
std::optional<Command> Parse(const std::vector<std::string>& args, int& status) {
  Command command;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || arg == "-" || arg.empty() || arg.front() != '-') {
      command.files.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << Usage();
      status = 0;
      return std::nullopt;
    } else if (arg == "--format" && i + 1 < args.size()) {
      command.format = args[++i];
    } else if (arg.rfind("--format=", 0) == 0) {
      command.format = arg.substr(9);
    } else if (arg == "--format") {
      status = UsageError("--format needs a value");
      return std::nullopt;
    } else {
      status = UsageError("unknown option " + arg);
      return std::nullopt;
    }
  }
  std::optional<LinkFormat> format = ParseLinkFormat(command.format);
  if (!format || *format == LinkFormat::kCsv) {
    status = UsageError("unknown format " + command.format);
    return std::nullopt;
  }
  if (command.files.empty()) {
    status = UsageError("no file given");
    return std::nullopt;
  }
  return command;
}

std::string Absolute(const std::string& path, const std::string& cwd) {
  if (!path.empty() && path.front() == '/') return path;
  return cwd + "/" + path;
}

size_t CollectAnswer(char* data, size_t size, size_t count, void* out) {
  auto* answer = static_cast<std::string*>(out);
  if (answer->size() + size * count > kMaxAnswerBytes) return 0;
  answer->append(data, size * count);
  return size * count;
}

// The data of an answer of the upload route: one object per image; null when it is not one.
nlohmann::json ItemsOf(const std::string& body, size_t images) {
  nlohmann::json envelope = nlohmann::json::parse(body, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("data")) return nullptr;
  nlohmann::json data = envelope["data"];
  if (!data.is_array() || data.size() != images) {
    // A refusal of the whole request carries no items, only its reason.
    if (envelope.contains("msg") && envelope["msg"].is_string()) return envelope["msg"];
    return nullptr;
  }
  return data;
}

enum class Reached { kAnswered, kNotRunning, kBroken };

// Loopback is shared by every account on the machine: a program of another account on the
// client's port would be sent the files' paths and answer with links of its own. Checked on
// the connection itself, once it is made and before anything is sent.
struct PortOwner {
  std::optional<uint32_t> foreign;  // the other account's uid, once the check refused it
};

int CheckPortOwner(void* data, char* server_ip, char* local_ip, int server_port, int local_port) {
  auto* check = static_cast<PortOwner*>(data);
  Result<uint32_t> owner = platform::PeerOwner({local_ip, local_port}, {server_ip, server_port});
  const uint32_t self = platform::ProcessOwner();
  if (!owner.error && (owner.value == self || owner.value == 0)) return CURL_PREREQFUNC_OK;
  check->foreign = owner.error ? std::optional<uint32_t>(UINT32_MAX) : owner.value;
  return CURL_PREREQFUNC_ABORT;
}

struct ClientAnswer {
  Reached reached = Reached::kNotRunning;
  nlohmann::json items;  // the items; for kBroken, the reason
};

// Hands the paths to the running client's API.
ClientAnswer AskRunningClient(const std::vector<std::string>& paths, const std::string& format) {
  http::Easy easy({}, http::Peer::kOwnApi);
  if (!easy) return {Reached::kNotRunning, nullptr};
  CURL* curl = static_cast<CURL*>(easy.get());
  std::string body = "format=" + format;
  for (const std::string& path : paths) {
    char* escaped = curl_easy_escape(curl, path.data(), static_cast<int>(path.size()));
    if (escaped == nullptr) return {Reached::kBroken, "out of memory"};
    body += "&path=";
    body += escaped;
    curl_free(escaped);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(kApiPort) + "/api/upload";
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kAnswerTimeoutSeconds);
  // The client says nothing while it uploads; a quiet connection is no stall here.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 0L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  easy.AddHeader("Expect:");
  // The reasons in the answer come in the language of this command's locale.
  easy.AddHeader(std::string("Accept-Language: ") + LanguageTag(ProcessLanguage()));
  PortOwner owner;
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, CheckPortOwner);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &owner);
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_COULDNT_CONNECT) return {Reached::kNotRunning, nullptr};
  if (owner.foreign) {
    std::cerr << "vexilo-client upload: 127.0.0.1:" << kApiPort << " is held by "
              << (*owner.foreign == UINT32_MAX ? std::string("an account that cannot be told")
                                               : platform::AccountText(*owner.foreign))
              << ", not by this user's client: uploading without it" << std::endl;
    return {Reached::kNotRunning, nullptr};
  }
  if (code != CURLE_OK) return {Reached::kBroken, Text(Msg::kClientNoAnswer, ProcessLanguage()) + easy.ErrorText(code)};
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Refused before any work: another program on the port, a client of another user or one
  // without this route. This process does the work itself then.
  if (status == 403 || status == 404 || status == 405) return {Reached::kNotRunning, nullptr};
  nlohmann::json items = status == 200 ? ItemsOf(answer, paths.size()) : nullptr;
  if (items.is_array()) return {Reached::kAnswered, items};
  if (items.is_string()) return {Reached::kBroken, items};
  return {Reached::kBroken, Text(Msg::kClientAnswerUnreadable, ProcessLanguage(), {std::to_string(status)})};
}

// Storage as a normal start has it, with a temporary folder of this run's own outside the
// client's: a client starting meanwhile empties data/tmp. In the system's temporary folder,
// what a killed command leaves behind is the system's to clear. False once the failure is
// printed: the storage's as a normal start prints it, any other after the command's name.
bool StartStorage(Client& client, std::string& temp) {
  auto refuse = [](const Error& error) {
    std::cerr << "vexilo-client upload: " << error.message() << std::endl;
    return false;
  };
  if (Error error = EnterDataHome()) return refuse(error);
  StorageStart storage = client.OpenStorage();
  if (storage.failure) {
    (storage.fatal_log ? std::cerr : std::cout) << storage.failure.message() << std::endl;
    return false;
  }
  Result<std::string> system_temp = SystemTempFolder();
  if (system_temp.error) return refuse(Error("temporary folder: " + system_temp.error.message()));
  temp = system_temp.value + "/vexilo-upload-XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) {
    Error error(SystemErrorText("mkdtemp", temp, errno));
    temp.clear();
    return refuse(error);
  }
  if (Error error = UsePrivateTempFolder(temp)) return refuse(error);
  return true;
}

// The images uploaded by this process, as the running client's answer would give them.
nlohmann::json UploadHere(Client& client, const std::vector<std::string>& paths, LinkFormat format) {
  std::vector<QuickImage> images;
  for (const std::string& path : paths) images.push_back({path, "", ""});
  const std::string custom_template = LinkTemplateFor(client.config(), format);
  nlohmann::json items = nlohmann::json::array();
  for (const QuickOutcome& outcome : UploadImagesNow(client, images, ProcessLanguage())) {
    const bool uploaded = outcome.state == 2;
    const FileName name = ImageNamesOf(outcome.name, outcome.given_name).link;
    items.push_back({{"state", outcome.state},
                     {"link", uploaded ? FormatLink(format, outcome.link.URL, name, custom_template) : ""},
                     {"error", outcome.error}});
  }
  return items;
}

int Run(const std::vector<std::string>& args) {
  int status = 0;
  std::optional<Command> command = Parse(args, status);
  if (!command) return status;

  // Editors read standard output as the list of links: whatever else the program prints
  // (start-up lines, workers' messages) goes to standard error.
  std::cout.flush();
  std::fflush(stdout);
  UniqueFd links_fd(::dup(STDOUT_FILENO));
  if (!links_fd || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "vexilo-client upload: " << ErrnoText(errno) << std::endl;
    return 1;
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> links(::fdopen(links_fd.release(), "w"), &std::fclose);
  if (!links) return 1;

  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  std::vector<std::string> paths;
  for (const std::string& file : command->files) paths.push_back(Absolute(file, cwd ? cwd.get() : "."));

  bool here = false;
  std::optional<Client> alone;
  std::string temp;
  int failed = 0;
  for (size_t first = 0; first < paths.size(); first += kMaxQuickImages) {
    const size_t count = std::min(kMaxQuickImages, paths.size() - first);
    const std::vector<std::string> batch(paths.begin() + first, paths.begin() + first + count);
    nlohmann::json items;
    if (!here) {
      ClientAnswer answer = AskRunningClient(batch, command->format);
      here = answer.reached == Reached::kNotRunning;
      if (here) {
        alone.emplace();
        if (!StartStorage(*alone, temp)) return 1;
      } else {
        items = answer.items;
      }
    }
    if (here) items = UploadHere(*alone, batch, *ParseLinkFormat(command->format));
    for (size_t i = 0; i < count; ++i) {
      const nlohmann::json item = items.is_array() && items[i].is_object() ? items[i] : nlohmann::json::object();
      auto text = [&item](const char* key) {
        return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string();
      };
      if (item.contains("state") && item["state"] == row_state::kUploaded) {
        std::fprintf(links.get(), "%s\n", text("link").c_str());
        std::fflush(links.get());
        continue;
      }
      ++failed;
      std::string reason = items.is_string() ? items.get<std::string>() : text("error");
      std::cerr << command->files[first + i] << ": " << (reason.empty() ? Text(Msg::kUploadFailed, ProcessLanguage()) : reason) << std::endl;
    }
  }
  if (!temp.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

std::string Usage() { return Text(Msg::kUsage, ProcessLanguage()); }

int RunUploadCommand(const std::vector<std::string>& args) {
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::cerr << "vexilo-client upload: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace vexilo
