#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/language.h"
#include "model/uploaded_link.h"

namespace vexilo {

class Client;

// Images uploaded at once, outside the folder job's tick: each is kept in the day's folder
// (YYYY-MM-DD under the client's quick folder, data/quick of the working folder, local date), which is a task like a
// scanned folder, and its row is sent by the folder job's own worker (compression, location rule, bounds and retries as
// for every row).

// The most images one request or one command run hands over.
inline constexpr size_t kMaxQuickImages = 20;

// One image handed over: a file on disk, named by the user or written by the API from a
// request's part.
struct QuickImage {
  std::string path;
  // The file name to keep it under; empty takes the last element of the path.
  std::string name;
  // Set when the caller refused it already: the reason. Nothing is read, kept or sent.
  std::string refusal;
};

struct QuickOutcome {
  // Its name in the day's folder, or the name it came with when it was refused.
  std::string name;
  // The name it came with, which its links carry: a copy numbered in the day's folder
  // ("a (2).png") is still the user's "a.png".
  std::string given_name;
  int64_t state = row_state::kFailed;  // also when refused; kPending: waiting for a retry
  UploadedLink link;
  std::string error;  // why it is not uploaded
};

// Checks, keeps and uploads the images, at most 4 at a time, and answers one outcome per
// image in the order given. Rows still waiting for a retry are waited for while their next
// attempt falls within 60 s of the start. Images that are refused are neither kept nor sent:
// not a regular file whose content is a JPEG, PNG, GIF, WebP or BMP image, larger than
// 15 MiB, a relative path, a missing file.
// The outcomes' reasons are in the language given; a row still waiting for its next attempt is
// answered Msg::kRetryLater, and the folder job finishes it.
std::vector<QuickOutcome> UploadImagesNow(Client& client, const std::vector<QuickImage>& images,
                                          Language language = Language::kZhCN);

}  // namespace vexilo
