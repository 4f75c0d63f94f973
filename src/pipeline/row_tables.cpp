#include "pipeline/row_tables.h"

#include <iostream>

#include "model/data.h"
#include "model/urls.h"

namespace vexilo {
namespace {

void PrintWriteError(const Error& error) {
  if (error) std::cout << error.message() + "\n" << std::flush;
}

template <class Row>
Result<std::vector<PendingRow>> ToPending(Result<std::vector<Row>> rows, std::string Row::*source) {
  std::vector<PendingRow> pending;
  pending.reserve(rows.value.size());
  for (Row& row : rows.value) pending.push_back({row.ID, std::move(row.*source)});
  return {std::move(pending), rows.error};
}

Result<std::vector<PendingRow>> PendingImages() { return ToPending(FindDataTableByState(), &DataTable::FullPath); }

Result<std::vector<PendingRow>> PendingUrls() { return ToPending(FindURLTableByState(), &VXUrl::OriginURL); }

Error ImageFailed(int64_t id) {
  DataTable failed;
  failed.State = 1;
  return UpdateDataById(id, failed);
}

Error UrlFailed(int64_t id) {
  VXUrl failed;
  failed.State = 1;
  return UpdateURLById(id, failed);
}

// The two row types carry the same link columns under their own names.
Error ImageUploaded(int64_t id, const UploadedImage& image) {
  DataTable values;
  values.RelativePath = image.relative_path;
  values.URL = image.url;
  values.ThumbnailURL = image.thumbnail_url;
  values.ImageWidth = image.image_width;
  values.ImageHeight = image.image_height;
  values.ClientName = image.client_name;
  values.Imgid = image.imgid;
  values.Delete = image.delete_url;
  values.State = 2;
  return UpdateDataById(id, values);
}

Error UrlUploaded(int64_t id, const UploadedImage& image) {
  VXUrl values;
  values.RelativePath = image.relative_path;
  values.URL = image.url;
  values.ThumbnailURL = image.thumbnail_url;
  values.ImageWidth = image.image_width;
  values.ImageHeight = image.image_height;
  values.ClientName = image.client_name;
  values.ImgID = image.imgid;
  values.Delete = image.delete_url;
  values.State = 2;
  return UpdateURLById(id, values);
}

}  // namespace

const RowTable kImageRows{PendingImages, ImageFailed, ImageUploaded};
const RowTable kUrlRows{PendingUrls, UrlFailed, UrlUploaded};

void MarkFailed(const RowTable& table, int64_t id) { PrintWriteError(table.mark_failed(id)); }

void MarkUploaded(const RowTable& table, int64_t id, const UploadedImage& image) {
  PrintWriteError(table.mark_uploaded(id, image));
}

}  // namespace vexilo
