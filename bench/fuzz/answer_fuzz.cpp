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

bool Same(const vexilo::UploadedLink& a, const vexilo::UploadedLink& b) {
  return a.RelativePath == b.RelativePath && a.URL == b.URL && a.ThumbnailURL == b.ThumbnailURL &&
         a.ImageWidth == b.ImageWidth && a.ImageHeight == b.ImageHeight && a.ClientName == b.ClientName &&
         a.ImgID == b.ImgID && a.Delete == b.Delete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  vexilo::ReadAnswerEnvelope(answer);
  auto image = vexilo::ParseUploadAnswer(answer);
  if (!image) return 0;

  nlohmann::json again = {{"code", 200},
                          {"data",
                           {{"relative_path", image->RelativePath},
                            {"url", image->URL},
                            {"thumbnail_url", image->ThumbnailURL},
                            {"image_width", image->ImageWidth},
                            {"image_height", image->ImageHeight},
                            {"client_name", image->ClientName},
                            {"imgid", image->ImgID},
                            {"delete", image->Delete}}}};
  // dump() throws on invalid UTF-8, which the parser must not have let through.
  auto reread = vexilo::ParseUploadAnswer(again.dump());
  if (!reread || !Same(*image, *reread)) {
    std::fprintf(stderr, "answer_fuzz: the accepted values do not read back the same\n");
    std::abort();
  }
  return 0;
}
