/*
 * Moves an UploadedLink between memory and the link columns that image and URL rows share. Reading
 * and binding go by position from an index the caller gives, so both must keep the order of
 * kLinkColumns; the partial update names its columns and does not depend on that order.
 */
#include "model/uploaded_link.h"

#include "model/database.h"

namespace vexilo {

UploadedLink ReadLink(const db::Statement& query, int first) {
  UploadedLink link;
  link.RelativePath = query.Text(first);
  link.URL = query.Text(first + 1);
  link.ThumbnailURL = query.Text(first + 2);
  link.ImageWidth = query.Int(first + 3);
  link.ImageHeight = query.Int(first + 4);
  link.ClientName = query.Text(first + 5);
  link.ImgID = query.Text(first + 6);
  link.Delete = query.Text(first + 7);
  return link;
}

// Parameters count from 1, while the result columns ReadLink takes count from 0. With first = 2
// the link fills parameters 2 to 9.
void BindLink(db::Statement& statement, int first, const UploadedLink& link) {
  statement.Bind(first, link.RelativePath)
      .Bind(first + 1, link.URL)
      .Bind(first + 2, link.ThumbnailURL)
      .Bind(first + 3, link.ImageWidth)
      .Bind(first + 4, link.ImageHeight)
      .Bind(first + 5, link.ClientName)
      .Bind(first + 6, link.ImgID)
      .Bind(first + 7, link.Delete);
}

void UpdateLinkFields(db::PartialUpdate& update, const UploadedLink& link) {
  update.Text("relative_path", link.RelativePath)
      .Text("url", link.URL)
      .Text("thumbnail_url", link.ThumbnailURL)
      .Number("image_width", link.ImageWidth)
      .Number("image_height", link.ImageHeight)
      .Text("client_name", link.ClientName)
      .Text("imgid", link.ImgID)
      .Text("delete", link.Delete);
}

}  // namespace vexilo
