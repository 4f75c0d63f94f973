#include "pipeline/row_tables.h"

#include <iostream>

#include "model/image_rows.h"
#include "model/urls.h"
#include "pipeline/task_events.h"

namespace vexilo {
namespace {

Error PrintWriteError(Error error) {
  if (error) std::cout << error.message() + "\n" << std::flush;
  return error;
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

template <class Row, Error (*update)(int64_t, const Row&)>
Error Failed(int64_t id) {
  Row values;
  values.State = row_state::kFailed;
  return update(id, values);
}

template <class Row, Error (*update)(int64_t, const Row&)>
Error Uploaded(int64_t id, const UploadedLink& link) {
  Row values;
  values.Link = link;
  values.State = row_state::kUploaded;
  return update(id, values);
}

// Image rows settle through the task events, which tell when a task's last row is done.
Error ImageFailed(int64_t id) {
  return SettleImageRow(id, [id] { return Failed<DataTable, UpdateDataById>(id); });
}

Error ImageUploaded(int64_t id, const UploadedLink& link) {
  return SettleImageRow(id, [id, &link] { return Uploaded<DataTable, UpdateDataById>(id, link); });
}

}  // namespace

const RowTable kImageRows{PendingImages, ImageFailed, ImageUploaded, RowKind::kImage};
const RowTable kUrlRows{PendingUrls, Failed<VXUrl, UpdateURLById>, Uploaded<VXUrl, UpdateURLById>, RowKind::kUrl};

Error MarkFailed(const RowTable& table, int64_t id) { return PrintWriteError(table.mark_failed(id)); }

Error MarkUploaded(const RowTable& table, int64_t id, const UploadedLink& link) {
  return PrintWriteError(table.mark_uploaded(id, link));
}

}  // namespace vexilo
