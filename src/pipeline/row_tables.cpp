/*
 * Binds each kind of row to a table of plain functions that read pending rows and write an
 * outcome. SaveOutcome picks the writer by whether a link is present. Image rows are written
 * through the client's task events, which may tell listeners, while URL rows go straight to the
 * database.
 */
#include "pipeline/row_tables.h"

#include "base/row_state.h"
#include "model/image_rows.h"
#include "model/urls.h"
#include "pipeline/client.h"

namespace vexilo {
namespace {

// The member pointer picks the field that becomes the source, and its text is moved out of the
// row. A read error travels beside the list, so callers must test it before using the batch.
template <class Row>
Result<std::vector<PendingRow>> ToPending(Result<std::vector<Row>> rows, std::string Row::*source) {
  std::vector<PendingRow> pending;
  pending.reserve(rows.value.size());
  for (Row& row : rows.value) pending.push_back({row.ID, std::move(row.*source)});
  return {std::move(pending), rows.error};
}

Result<std::vector<PendingRow>> PendingImages(Client& client) {
  return ToPending(FindDataTableByState(client.database()), &DataTable::FullPath);
}

Result<std::vector<PendingRow>> PendingUrls(Client& client) {
  return ToPending(FindURLTableByState(client.database()), &VXUrl::OriginURL);
}

// State 1, or the host's link and state 2, written through the row type's partial update.
template <class Row, Error (*update)(db::Database&, int64_t, const Row&)>
Error Failed(Client& client, int64_t id) {
  Row values;
  values.State = row_state::kFailed;
  return update(client.database(), id, values);
}

template <class Row, Error (*update)(db::Database&, int64_t, const Row&)>
Error Uploaded(Client& client, int64_t id, const UploadedLink& link) {
  Row values;
  values.Link = link;
  values.State = row_state::kUploaded;
  return update(client.database(), id, values);
}

// Image rows settle through the task events, which tell when a task's last row is done.
Error ImageFailed(Client& client, int64_t id) {
  return client.events().SettleImageRow(client.database(), id,
                                        [&client, id] { return Failed<DataTable, UpdateDataById>(client, id); });
}

// The lambda borrows link by reference, which holds because SettleImageRow runs it before
// returning.
Error ImageUploaded(Client& client, int64_t id, const UploadedLink& link) {
  return client.events().SettleImageRow(
      client.database(), id, [&client, id, &link] { return Uploaded<DataTable, UpdateDataById>(client, id, link); });
}

}  // namespace

const RowTable kImageRows{PendingImages, ImageFailed, ImageUploaded, RowKind::kImage};
const RowTable kUrlRows{PendingUrls, Failed<VXUrl, UpdateURLById>, Uploaded<VXUrl, UpdateURLById>, RowKind::kUrl};

// The returned error tells whether the row was written, not why an upload failed.
Error SaveOutcome(Client& client, const RowTable& table, int64_t id, const std::optional<UploadedLink>& link) {
  return link ? table.mark_uploaded(client, id, *link) : table.mark_failed(client, id);
}

}  // namespace vexilo
