// libFuzzer target for the image host's upload answer: each input is read as the answer body
// by ParseUploadAnswer and ReadAnswerEnvelope.
//
// Checked: an accepted answer's eight values survive being written back as JSON and read
// again unchanged (texts are valid UTF-8, sizes are whole numbers). Built and run by
// scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "net/upload_answer.h"

namespace {

bool Same(const vexilo::UploadedImage& a, const vexilo::UploadedImage& b) {
  return a.relative_path == b.relative_path && a.url == b.url && a.thumbnail_url == b.thumbnail_url &&
         a.image_width == b.image_width && a.image_height == b.image_height && a.client_name == b.client_name &&
         a.imgid == b.imgid && a.delete_url == b.delete_url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  vexilo::ReadAnswerEnvelope(answer);
  auto image = vexilo::ParseUploadAnswer(answer);
  if (!image) return 0;

  nlohmann::json again = {{"code", 200},
                          {"data",
                           {{"relative_path", image->relative_path},
                            {"url", image->url},
                            {"thumbnail_url", image->thumbnail_url},
                            {"image_width", image->image_width},
                            {"image_height", image->image_height},
                            {"client_name", image->client_name},
                            {"imgid", image->imgid},
                            {"delete", image->delete_url}}}};
  // dump() throws on invalid UTF-8, which the parser must not have let through.
  auto reread = vexilo::ParseUploadAnswer(again.dump());
  if (!reread || !Same(*image, *reread)) {
    std::fprintf(stderr, "answer_fuzz: the accepted values do not read back the same\n");
    std::abort();
  }
  return 0;
}
