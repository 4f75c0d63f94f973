/*
 * Turns one request into a list of images, has them uploaded before answering, and reports on
 * each. The link format is checked first, then the images are collected from the body, and last
 * the outcomes become JSON objects. Whatever refuses the request as a whole is checked before the
 * upload starts, so a refused request uploads nothing.
 */
#include "api/upload_handlers.h"

#include <string>
#include <vector>

#include "api/link_formats.h"
#include "base/messages.h"
#include "pipeline/client.h"
#include "pipeline/quick_upload.h"

namespace vexilo {
namespace {

// The images in the order given: file parts and path fields of a multipart body as they come,
// or the path fields of a URL-encoded one.
std::vector<QuickImage> ImagesOf(const HttpRequest& request) {
  std::vector<QuickImage> images;
  if (request.parts.empty()) {
    // A path field may be repeated, one per image, so the whole range is taken and not a single
    // value.
    auto [begin, end] = request.form.equal_range("path");
    for (auto it = begin; it != end; ++it) images.push_back({it->second, "", ""});
    return images;
  }
  for (const BodyPart& part : request.parts) {
    if (part.is_file && part.name == "files") {
      QuickImage image{part.path, part.file_name, part.error};
      // An oversized part stays in the list with a refusal text, so the answer still has an object
      // for it at its position.
      if (part.too_large) image.refusal = Text(Msg::kImageTooLarge, request.language());
      images.push_back(std::move(image));
    } else if (!part.is_file && part.name == "path") {
      images.push_back({part.value, "", ""});
    }
  }
  return images;
}

}  // namespace

HttpResponse UploadImages(Client& client, const HttpRequest& request) {
  const std::string format_name = request.Form("format").empty() ? "url" : request.Form("format");
  const std::optional<LinkFormat> format = ParseLinkFormat(format_name);
  // ParseLinkFormat knows csv, but this answer carries one link per image, so csv is refused like
  // an unknown name.
  if (!format || *format == LinkFormat::kCsv) {
    return Envelope(500, Text(Msg::kUnknownLinkFormat, request.language(), {format_name}));
  }
  const std::vector<QuickImage> images = ImagesOf(request);
  if (images.empty()) return Envelope(500, Text(Msg::kNoImages, request.language()));
  if (images.size() > kMaxQuickImages) {
    return Envelope(500, Text(Msg::kTooManyImages, request.language(), {std::to_string(kMaxQuickImages)}));
  }

  const std::vector<QuickOutcome> outcomes = UploadImagesNow(client, images, request.language());
  const std::string custom_template = LinkTemplateFor(client.config(), *format);
  nlohmann::json data = nlohmann::json::array();
  size_t not_uploaded = 0;
  for (const QuickOutcome& outcome : outcomes) {
    const bool uploaded = outcome.state == row_state::kUploaded;
    if (!uploaded) ++not_uploaded;
    const ImageNames names = ImageNamesOf(outcome.name, outcome.given_name);
    // Each object has the same keys: an image that was not uploaded keeps its place, with an empty
    // link.
    data.push_back({{"name", names.shown},
                    {"state", outcome.state},
                    {"url", outcome.link.URL},
                    {"thumbnail_url", outcome.link.ThumbnailURL},
                    {"link", uploaded ? FormatLink(*format, outcome.link.URL, names.link, custom_template) : ""},
                    {"error", outcome.error}});
  }
  // One failure among three images gives code 500 and the count 1 in the text, yet all three
  // objects are sent, so the caller can tell which one to repeat.
  if (not_uploaded == 0) return Envelope(200, "success", data);
  return Envelope(500, Text(Msg::kImagesNotUploaded, request.language(), {std::to_string(not_uploaded)}), data);
}

}  // namespace vexilo
