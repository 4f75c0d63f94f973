#pragma once

#include <cstdint>
#include <string>

#include "base/row_state.h"

namespace vexilo {

namespace db {
class Statement;
class PartialUpdate;
}  // namespace db

// What the image host gave back for one uploaded image, as both row tables keep it: image
// rows (vx_datas) and URL rows (vx_urls) have the same eight columns for it.
struct UploadedLink {
  std::string RelativePath;
  std::string URL;
  std::string ThumbnailURL;
  int64_t ImageWidth = 0;
  int64_t ImageHeight = 0;
  std::string ClientName;
  std::string ImgID;
  std::string Delete;
};

// The link's columns, in the order ReadLink and BindLink use.
inline constexpr const char* kLinkColumns =
    R"("relative_path", "url", "thumbnail_url", "image_width", "image_height", "client_name", "imgid", "delete")";

// Reads the link from the query's columns first .. first + 7.
UploadedLink ReadLink(const db::Statement& query, int first);
// Binds the link to the parameters first .. first + 7.
void BindLink(db::Statement& statement, int first, const UploadedLink& link);
// Adds the link's fields that are set to a partial update.
void UpdateLinkFields(db::PartialUpdate& update, const UploadedLink& link);

}  // namespace vexilo
