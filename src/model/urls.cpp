/*
 * Runs a queue of image URLs in vx_urls. Text with one URL per line becomes pending rows, small
 * batches of rows that are due are handed out, and outcomes are written back by id; failed rows
 * created today can be made pending again. Every read of whole rows uses the same column list and
 * ReadUrl, which depend on each other's order.
 */
#include "model/urls.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "model/database.h"

namespace vexilo {
namespace {

// The positions ReadUrl relies on: id 0, origin_url 1, the eight link columns 2 to 9, state 10,
// created_at 11, updated_at 12. A column added to kLinkColumns would shift the last three.
const std::string kUrlColumns =
    std::string(R"("id", "origin_url", )") + kLinkColumns + R"(, "state", "created_at", "updated_at")";

VXUrl ReadUrl(const db::Statement& query) {
  VXUrl row;
  row.ID = query.Int(0);
  row.OriginURL = query.Text(1);
  row.Link = ReadLink(query, 2);
  row.State = query.Int(10);
  row.CreatedAt = query.Int(11);
  row.UpdatedAt = query.Int(12);
  return row;
}

// Local time of the given day at hh:mm:ss, as Unix seconds.
int64_t AtTimeOfDay(const std::tm& day, int hour, int minute, int second) {
  std::tm at = day;
  at.tm_hour = hour;
  at.tm_min = minute;
  at.tm_sec = second;
  // With -1 mktime works out itself whether daylight saving time applies at the new hour. The flag
  // copied from `day` belongs to another moment and could move the result by an hour on a day the
  // clocks change.
  at.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&at));
}

}  // namespace

// The nested link is flattened, so its fields appear beside the row's own in the JSON object.
void to_json(nlohmann::json& json, const VXUrl& row) {
  json = nlohmann::json{{"ID", row.ID},
                        {"RelativePath", row.Link.RelativePath},
                        {"OriginURL", row.OriginURL},
                        {"URL", row.Link.URL},
                        {"ThumbnailURL", row.Link.ThumbnailURL},
                        {"ImageWidth", row.Link.ImageWidth},
                        {"ImageHeight", row.Link.ImageHeight},
                        {"ClientName", row.Link.ClientName},
                        {"ImgID", row.Link.ImgID},
                        {"Delete", row.Link.Delete},
                        {"State", row.State},
                        {"CreatedAt", row.CreatedAt},
                        {"UpdatedAt", row.UpdatedAt}};
}

Error InsertURLS(db::Database& database, const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits at newlines and drops empty lines. For "a\n\nb" start goes 0, 2, 3, then 5, which is
  // past the size of 4; "a" and "b" are kept, and the empty piece at 2 is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty()) return Error("empty slice found");

  return db::Try(database, [&](db::Connection& connection) {
    // The lines share one transaction, so they are committed together after the last insert.
    db::Transaction transaction(connection);
    db::Statement insert(connection,
                         R"(INSERT INTO "vx_urls" ("origin_url", "state", "created_at", "updated_at")
                            VALUES (?, 0, ?, ?))");
    int64_t now = database.clock().Now();
    for (const std::string& line : lines) {
      insert.Bind(1, line).Bind(2, now).Bind(3, now);
      insert.Run();
      // The statement is prepared once and run for each line; SQLite needs it reset before it can
      // be bound again.
      insert.Reset();
    }
    transaction.Commit();
  });
}

Result<UrlPage> FetchUrls(db::Database& database, int64_t page) {
  // Rejecting pages below 1 first keeps the offset computed further down from being negative.
  if (page < 1) return {{}, Error("page number should start from 1")};
  UrlPage result;
  Error error = db::Try(database, [&](db::Connection& connection) {
    // The total is read before the page, since the check below needs it, and it is returned even
    // when the page is empty.
    db::Statement count(connection, R"(SELECT count(*) FROM "vx_urls")");
    if (count.Step()) result.count = count.Int(0);
    // A page beyond every row reads as empty, also where the offset would overflow.
    if (page - 1 > result.count / kUrlPageSize) return;
    db::Statement query(connection, "SELECT " + kUrlColumns +
                                        R"( FROM "vx_urls" ORDER BY "id" DESC LIMIT ? OFFSET ?)");
    query.Bind(1, kUrlPageSize).Bind(2, (page - 1) * kUrlPageSize);
    while (query.Step()) result.rows.push_back(ReadUrl(query));
  });
  // A failed read gives no partial page, though a total already read stays in the result.
  if (error) result.rows.clear();
  return {std::move(result), error};
}

Error UpdateURLById(db::Database& database, int64_t id, const VXUrl& values) {
  db::PartialUpdate update("vx_urls");
  UpdateLinkFields(update, values.Link);
  return update.Number("state", values.State).Run(database, id, database.clock().Now());
}

// A postponed row is passed over until its time comes, and one with next_attempt_at 0 is due at
// once. That column holds milliseconds, hence NowMs() here where the created and updated times use
// Now(). Reading does not claim the rows: until their state or wait time changes, the next call
// returns them again.
Result<std::vector<VXUrl>> FindURLTableByState(db::Database& database) {
  return db::SelectRows(
      database,
      "SELECT " + kUrlColumns +
          R"( FROM "vx_urls" WHERE "state" = ? AND "next_attempt_at" <= ? ORDER BY "id" ASC LIMIT 10)",
      ReadUrl, {row_state::kPending, database.clock().NowMs()});
}

// A missing row is an error here, unlike in FindTaskById, which returns a row with id 0.
Result<VXUrl> FindURLTableById(db::Database& database, int64_t id) {
  VXUrl row;
  bool found = false;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, "SELECT " + kUrlColumns + R"( FROM "vx_urls" WHERE "id" = ?)");
    query.Bind(1, id);
    if (query.Step()) {
      row = ReadUrl(query);
      found = true;
    }
  });
  if (error) return {{}, error};
  if (!found) return {{}, Error("record not found")};
  return {std::move(row), {}};
}

Error ResetStateByDate(db::Database& database) {
  std::time_t now = static_cast<std::time_t>(database.clock().Now());
  std::tm today{};
  // The day is the local calendar day, so which rows count as today's depends on the process's
  // time zone.
  localtime_r(&now, &today);
  int64_t from = AtTimeOfDay(today, 0, 0, 1);
  int64_t to = AtTimeOfDay(today, 23, 59, 59);
  return db::Try(database, [&](db::Connection& connection) {
    // The wait time is cleared along with the state; otherwise FindURLTableByState would still
    // hold a reset row back until its old wait had passed. The attempt counts start again from 0
    // as well.
    db::Statement update(connection,
                         R"(UPDATE "vx_urls" SET "state" = ?, "updated_at" = ?, "attempts" = 0, "next_attempt_at" = 0,
                                "refusals" = 0
                            WHERE "state" = ? AND "created_at" BETWEEN ? AND ?)");
    update.Bind(1, row_state::kPending)
        .Bind(2, database.clock().Now())
        .Bind(3, row_state::kFailed)
        .Bind(4, from)
        .Bind(5, to);
    update.Run();
  });
}

}  // namespace vexilo
