#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace vexilo {

struct FileIntake;
struct HttpRequest;

enum class BodyRead { kOk, kTooLarge, kBroken };

// Reads a URL-encoded or multipart form body into its text fields; a part that carries a file
// name is not a field. The library's own parser refuses URL-encoded bodies over 8 KiB, less
// than 500 pasted URLs, so the body is read and parsed here. The library checks the cap
// against Content-Length only; every byte of a chunked body is counted here. A JSON body goes
// whole into json_body, when the caller takes one.
BodyRead ReadForm(const httplib::Request& req, const httplib::ContentReader& reader, size_t max_bytes,
                  std::multimap<std::string, std::string>& form, std::string* json_body = nullptr);

// The same for a route that takes files. A multipart body's parts go into request.parts in
// order, text fields also into request.form; each file part is written to a new file in
// `folder` as it arrives, never held whole in memory. The files written are the caller's to
// remove, also when the read fails.
BodyRead ReadFormWithFiles(const httplib::Request& req, const httplib::ContentReader& reader,
                           const FileIntake& intake, const std::string& folder, HttpRequest& request);

}  // namespace vexilo
