// libFuzzer target for the API's form bodies. Each input becomes a POST request that goes
// through cpp-httplib's request reading (request line, headers, a Content-Length or chunked
// body, gzip or brotli Content-Encoding, the multipart parser with the boundary from
// Content-Type) into a handler that reads the body with the server's own ReadForm
// (src/api/form_reader.cpp), ending in ParseUrlEncoded for URL-encoded bodies.
//
// Input: byte 0 sets how many bytes each read from the connection returns (a socket may
// deliver a body in any split); then header lines, an empty line ("\r\n\r\n") and the body.
// The request line is added here, and Content-Length too unless the headers name a
// Transfer-Encoding, so that a mutated body still makes a consistent request.
//
// Each request is read twice: in pieces of that size and in whole 4 KiB reads, the size the
// server asks its socket for. The form that reaches the handler must not depend on how the
// network split the body; a difference aborts with the outcomes. Two causes are known in
// cpp-httplib 0.11.4, both fixed upstream:
//  - an opening delimiter ("--boundary" CRLF) that a read cuts in two is thrown away, so the
//    body is refused with 400, or parsed from a later delimiter on with the first fields
//    missing (fixed in 0.23.0);
//  - bytes after the closing delimiter that arrive in a later read are parsed as more parts
//    when they begin with CRLF (fixed after 0.23).
// A difference is put down to them when a reading in the same pieces, except that those
// stretches of the body each arrive in one read (a gzip or brotli body: the whole body),
// matches the 4 KiB one. Such bodies are counted and reported at exit;
// VEXILO_FORM_FUZZ_SPLIT=strict aborts on them too.
//
// Built and run by scripts/fuzz.sh.
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/form_reader.h"
#include "api/http_message.h"
#include "base/text.h"

using vexilo::BodyRead;

namespace {

// Half the longest input (scripts/fuzz.sh: -max_len=32768), so that bodies reach the cap
// (both the library's check against Content-Length and the handler's count of a chunked
// body) and a part's header line can still pass the library's 8 KiB limit.
constexpr size_t kMaxBodyBytes = 16384;
constexpr size_t kWholeRead = 4096;

struct Stretch {
  size_t from = 0;
  size_t to = 0;
};

// The request's bytes, handed out at most `piece` at a time, except that a read reaching
// into a kept stretch goes on to its end; answers are discarded.
class PieceStream : public httplib::Stream {
 public:
  PieceStream(std::string_view data, size_t piece, std::vector<Stretch> kept)
      : data_(data), piece_(piece), kept_(std::move(kept)) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(piece_, size);
    for (const Stretch& s : kept_) {
      if (at_ < s.to && at_ + n > s.from) n = std::max(n, std::min(size, s.to - at_));
    }
    n = std::min(n, data_.size() - at_);
    std::memcpy(ptr, data_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40001;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  size_t at() const { return at_; }
  std::string_view text() const { return data_; }

 private:
  std::string_view data_;
  size_t at_ = 0;
  size_t piece_;
  std::vector<Stretch> kept_;
};

// process_request is what the server runs on each accepted connection.
class FormServer : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

// The library's boundary rule (detail::parse_multipart_boundary), which the installed header
// does not declare.
std::string Boundary(const std::string& content_type) {
  size_t at = content_type.find("boundary=");
  if (at == std::string::npos) return "";
  std::string boundary = content_type.substr(at + 9);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  return boundary;
}

void Require(bool condition, const char* what, const std::string& detail) {
  if (condition) return;
  std::fprintf(stderr, "form_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// What one request came to: the handler's reading of the body and the answer's status.
std::string outcome;
// The stream being read, and what the library made of the request's head: its headers, and
// where the body begins (the handler runs before the body is read; the library reads the
// head a byte at a time).
PieceStream* current = nullptr;
std::string content_type;
std::string content_encoding;
size_t body_start = 0;
size_t exceptions_caught = 0;
std::string first_exception;

struct KnownCause {
  const char* what;
  size_t count = 0;
  size_t first_piece = 0;
};
enum Cause { kOpeningCut, kEpilogueLater, kInsideEncoding };
KnownCause known_causes[] = {{"a read cut the opening delimiter"},
                             {"bytes after the closing delimiter came in a later read"},
                             {"a gzip or brotli body was read in pieces (either of the above)"}};

// Invariants of what the server's ReadForm made of the body: no field holds the delimiter
// (a part's content ends where the first delimiter begins, however the reads fell); decoding
// only shrinks text, and every URL-encoded field comes from its own '&'-separated pair.
void CheckForm(const httplib::Request& req, const std::string& body,
               const std::multimap<std::string, std::string>& form) {
  if (req.is_multipart_form_data()) {
    std::string delimiter = "\r\n--" + Boundary(req.get_header_value("Content-Type"));
    for (const auto& [key, value] : form) {
      Require(value.find(delimiter) == std::string::npos, "field holds the delimiter", value);
    }
    return;
  }
  // Only a plain body is the one the form was read from; a decoded or chunked one differs.
  if (!content_encoding.empty() || req.has_header("Transfer-Encoding")) return;
  size_t decoded = 0;
  for (const auto& [key, value] : form) decoded += key.size() + value.size();
  Require(decoded <= body.size(), "decoded fields longer than the body", body);
  Require(form.size() <= static_cast<size_t>(std::count(body.begin(), body.end(), '&')) + 1,
          "more fields than pairs", body);
}

void ReportAtExit() {
  if (exceptions_caught > 0) {
    std::fprintf(stderr, "form_fuzz: %zu requests raised an exception (answered 500), first: %s\n", exceptions_caught,
                 first_exception.c_str());
  }
  for (const KnownCause& cause : known_causes) {
    if (cause.count == 0) continue;
    std::fprintf(stderr, "form_fuzz: %zu bodies read differently because %s (first with reads of %zu bytes)\n",
                 cause.count, cause.what, cause.first_piece);
  }
}

FormServer& Server() {
  static FormServer* server = [] {
    auto* s = new FormServer;
    s->set_payload_max_length(kMaxBodyBytes);
    s->set_logger([](const httplib::Request&, const httplib::Response& res) {
      outcome += " status=" + std::to_string(res.status);
    });
    // The API server answers an escaped exception with 500; here it is noted and counted.
    s->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      if (exceptions_caught++ == 0) first_exception = what;
      outcome += " exception=" + what;
      res.status = 500;
    });
    s->Post("/api/form", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      content_type = req.get_header_value("Content-Type");
      content_encoding = req.get_header_value("Content-Encoding");
      body_start = current->at();
      std::multimap<std::string, std::string> form;
      BodyRead read = vexilo::ReadForm(req, reader, kMaxBodyBytes, form);
      if (read == BodyRead::kOk) CheckForm(req, std::string(current->text().substr(body_start)), form);
      outcome += read == BodyRead::kOk ? "read=ok" : read == BodyRead::kTooLarge ? "read=too-large" : "read=broken";
      for (const auto& [key, value] : form) outcome += "\n  [" + key + "]=[" + value + "]";
      res.status = read == BodyRead::kOk ? 200 : read == BodyRead::kTooLarge || res.status == 413 ? 413 : 400;
    });
    std::atexit(ReportAtExit);
    return s;
  }();
  return *server;
}

std::string Serve(const std::string& request, size_t piece, std::vector<Stretch> kept = {}) {
  outcome.clear();
  content_type.clear();
  body_start = request.size();
  content_encoding.clear();
  PieceStream stream(request, piece, std::move(kept));
  current = &stream;
  bool closed = false;
  Server().process_request(stream, /*close_connection=*/true, closed, nullptr);
  current = nullptr;
  return outcome;
}

// The stretches of the body behind the known causes, in their order: the opening delimiter,
// then everything from the closing delimiter on. Run after a reading that set the headers.
std::vector<std::pair<Stretch, Cause>> KnownCauseStretches(const std::string& request) {
  if (!content_encoding.empty()) return {{{body_start, request.size()}, kInsideEncoding}};
  std::string boundary = Boundary(content_type);
  if (boundary.empty()) return {};
  std::vector<std::pair<Stretch, Cause>> stretches;
  size_t opening = request.find("--" + boundary + "\r\n", body_start);
  if (opening != std::string::npos) stretches.push_back({{opening, opening + boundary.size() + 4}, kOpeningCut});
  size_t closing = request.find("\r\n--" + boundary + "--\r\n", body_start);
  if (closing != std::string::npos) stretches.push_back({{closing, request.size()}, kEpilogueLater});
  return stretches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // 1 to 128 bytes in steps of one, then up to 4 KiB in steps of 32.
  size_t piece = data[0] < 128 ? data[0] + 1u : (data[0] - 127u) * 32u;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t blank = rest.find("\r\n\r\n");
  std::string_view headers = rest.substr(0, blank);
  std::string_view body = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 4);

  std::string request = "POST /api/form HTTP/1.1\r\n";
  request.append(headers);
  if (!headers.empty()) request += "\r\n";
  if (vexilo::AsciiLower(headers).find("transfer-encoding") == std::string::npos) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request.append(body);

  std::string in_pieces = Serve(request, piece);
  std::string whole = Serve(request, kWholeRead);
  if (in_pieces == whole) return 0;

  static const bool strict = [] {
    const char* mode = std::getenv("VEXILO_FORM_FUZZ_SPLIT");
    return mode != nullptr && std::string_view(mode) == "strict";
  }();
  std::string report = "reads of " + std::to_string(piece) + " bytes:\n" + in_pieces;
  std::vector<Stretch> kept;
  for (const auto& [stretch, cause] : KnownCauseStretches(request)) {
    if (strict) break;
    kept.push_back(stretch);
    std::string again = Serve(request, piece, kept);
    if (again == whole) {
      if (known_causes[cause].count++ == 0) known_causes[cause].first_piece = piece;
      return 0;
    }
    report += "\nthe same, " + std::to_string(kept.size()) + " stretches kept whole:\n" + again;
  }
  Require(false, "the form depends on how the body was split", report + "\nreads of 4096 bytes:\n" + whole);
  return 0;
}
