/*
 * Reads request bodies through the library's content callbacks, counting bytes as they arrive and
 * stopping the read once a cap is passed. ReadForm gathers the body in memory and then turns it
 * into fields. ReadFormWithFiles streams file parts to disk, with one descriptor open at a time,
 * and hands bodies that aren't multipart to ReadForm.
 */
#include "api/form_reader.h"

#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "api/http_message.h"
#include "base/files.h"
#include "base/text.h"

namespace vexilo {

BodyRead ReadForm(const httplib::Request& req, const httplib::ContentReader& reader, size_t max_bytes,
                  std::multimap<std::string, std::string>& form, std::string* json_body) {
  size_t received = 0;
  bool too_large = false;
  auto count = [&](size_t length) {
    received += length;
    // Stays set once passed. Refusing a chunk also makes the reader report failure, so this flag
    // is tested before `complete` to tell an oversized body from a broken one.
    too_large = too_large || received > max_bytes;
    return !too_large;
  };
  bool complete;
  std::string body;
  std::vector<std::pair<httplib::MultipartFormData, std::string>> parts;
  if (req.is_multipart_form_data()) {
    complete = reader(
        [&](const httplib::MultipartFormData& header) {
          parts.emplace_back(header, std::string());
          return true;
        },
        [&](const char* data, size_t length) {
          if (!count(length)) return false;
          if (!parts.empty()) parts.back().second.append(data, length);
          return true;
        });
  } else {
    complete = reader([&](const char* data, size_t length) {
      if (!count(length)) return false;
      body.append(data, length);
      return true;
    });
  }
  if (too_large) return BodyRead::kTooLarge;
  if (!complete) return BodyRead::kBroken;
  // Text fields arrive among the files; any part that carries no file name is a field.
  for (auto& [header, content] : parts) {
    if (header.filename.empty()) form.emplace(header.name, std::move(content));
  }
  std::string type = AsciiLower(req.get_header_value("Content-Type"));
  // Matching only the start lets parameters such as "; charset=utf-8" follow the type. A body
  // without a type is parsed as URL-encoded.
  if (!req.is_multipart_form_data() && (type.empty() || type.rfind("application/x-www-form-urlencoded", 0) == 0)) {
    form = ParseUrlEncoded(body);
  } else if (json_body != nullptr && type.rfind("application/json", 0) == 0) {
    *json_body = std::move(body);
  }
  return BodyRead::kOk;
}

BodyRead ReadFormWithFiles(const httplib::Request& req, const httplib::ContentReader& reader,
                           const FileIntake& intake, const std::string& folder, HttpRequest& request) {
  // No json_body is passed, so a JSON body here is read and counted but leaves the form empty.
  if (!req.is_multipart_form_data()) return ReadForm(req, reader, intake.max_field_bytes, request.form);
  size_t received = 0;
  size_t field_bytes = 0;
  bool too_large = false;
  UniqueFd file;  // the file part being written
  auto drop_file = [&](BodyPart& part) {
    file = UniqueFd();
    if (!part.path.empty()) ::unlink(part.path.c_str());
    part.path.clear();
  };
  // Closing can report a write that failed late (a full disk).
  auto finish_file = [&] {
    if (!file) return;
    if (int err = file.Close()) {
      BodyPart& part = request.parts.back();
      part.error = SystemErrorText("close", part.path, err);
      drop_file(part);
    }
  };
  const bool complete = reader(
      [&](const httplib::MultipartFormData& header) {
        // Must run before the new part is added: finish_file() reports a close error on
        // parts.back(), which is still the part just written.
        finish_file();
        BodyPart& part = request.parts.emplace_back();
        part.name = header.name;
        part.is_file = !header.filename.empty();
        if (!part.is_file) return true;
        part.file_name = header.filename;
        part.path = folder + "/upload-XXXXXX";
        // mkostemp replaces the X's inside part.path itself, so the path then names the real file.
        file = UniqueFd(::mkostemp(part.path.data(), O_CLOEXEC));
        if (!file) {
          part.error = SystemErrorText("create temporary file in", folder, errno);
          part.path.clear();
        }
        return true;
      },
      [&](const char* data, size_t length) {
        received += length;
        if (received > intake.max_body_bytes) {
          too_large = true;
          return false;
        }
        if (request.parts.empty()) return true;
        BodyPart& part = request.parts.back();
        if (!part.is_file) {
          // Shared by the text fields together: under a cap of 1000, two of 600 bytes end the
          // read.
          field_bytes += length;
          if (field_bytes > intake.max_field_bytes) {
            too_large = true;
            return false;
          }
          part.value.append(data, length);
          return true;
        }
        // Counted even after the file is dropped, so size keeps growing with what was sent.
        part.size += static_cast<int64_t>(length);
        if (!file) return true;  // dropped, or never created
        // Checked before writing: with a limit of 10 and two chunks of 6, the second makes 12, so
        // it isn't written and the file holding the first 6 is removed. Reading goes on, so one
        // oversized file doesn't cost the request its other parts.
        if (static_cast<size_t>(part.size) > intake.max_file_bytes) {
          part.too_large = true;
          drop_file(part);
        } else if (int err = WriteAll(file.get(), data, length)) {
          part.error = SystemErrorText("write", part.path, err);
          drop_file(part);
        }
        return true;
      });
  // The last part has no following header to close it, and an aborted read can leave a file open
  // too.
  finish_file();
  if (too_large) return BodyRead::kTooLarge;
  if (!complete) return BodyRead::kBroken;
  for (const BodyPart& part : request.parts) {
    if (!part.is_file) request.form.emplace(part.name, part.value);
  }
  return BodyRead::kOk;
}

}  // namespace vexilo
