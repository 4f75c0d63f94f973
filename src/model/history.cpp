#include "model/history.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <sstream>

#include "base/clock.h"
#include "base/text.h"
#include "model/database.h"
#include "model/history_schema.h"

namespace vexilo {
namespace {

constexpr int64_t kIdMask = (int64_t{1} << 30) - 1;
constexpr int64_t kUrlBit = int64_t{1} << 30;
constexpr int64_t kMaxUploadTime = (int64_t{1} << 32) - 1;

// The user's text as one FTS5 phrase: inside double quotes nothing is syntax but the quote,
// which is doubled.
std::string Phrase(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// The text as a LIKE pattern that matches it anywhere, its own % _ and \ taken literally.
std::string ContainsPattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "%";
}

struct KeyRange {
  int64_t low = 0;
  int64_t high = std::numeric_limits<int64_t>::max();
};

KeyRange RangeOf(const HistoryQuery& query) {
  KeyRange range;
  if (query.from > 0) range.low = HistoryKey(query.from, {RowKind::kImage, 0});
  if (query.to > 0) range.high = HistoryKey(query.to, {RowKind::kUrl, kIdMask});
  return range;
}

bool IndexReadyOn(db::Connection& connection) {
  db::Statement query(connection, R"(SELECT count(*) FROM "vx_options" WHERE "key" = ?)");
  query.Bind(1, db::kHistoryBuildOption);
  return query.Step() && query.Int(0) == 0;
}

// A search of one or two characters cannot use the index as a phrase: it becomes the index's
// terms that begin with it (every character of a stored text begins one). Up to this many
// such terms are looked up; more mean the text is common, and a walk through the stored text
// meets its matches soon.
constexpr int64_t kMaxShortSearchTerms = 256;

// The index's terms that begin with text, or nothing when there are more than the cap.
std::optional<std::vector<std::string>> TermsStartingWith(db::Connection& connection, const std::string& text) {
  db::Statement terms(connection, R"(SELECT "term" FROM "vx_history_terms"
                                     WHERE "term" >= ?1 AND "term" <= ?1 || char(1114111, 1114111) LIMIT ?2)");
  terms.Bind(1, text).Bind(2, kMaxShortSearchTerms + 1);
  std::vector<std::string> found;
  while (terms.Step()) found.push_back(terms.Text(0));
  if (static_cast<int64_t>(found.size()) > kMaxShortSearchTerms) return std::nullopt;
  return found;
}

// The FTS5 query of the body: the text as one phrase, or any of the terms.
std::string BodyMatch(const std::string& text, const std::vector<std::string>* terms) {
  if (!terms) return "body : " + Phrase(text);
  std::string any;
  for (const std::string& term : *terms) any += (any.empty() ? "" : " OR ") + Phrase(term);
  return "body : (" + any + ")";
}

// The keys of the matches within [low, high], newest first, at most limit: through the index
// when it can answer, through the stored text for a common short text, and through the rows
// themselves while the index of an older database is still being built.
std::vector<int64_t> MatchingKeys(db::Connection& connection, const HistoryQuery& query, const std::string& lower_text,
                                  KeyRange range, int64_t limit, bool index_ready) {
  std::optional<std::vector<std::string>> short_terms;
  const bool is_short = !lower_text.empty() && Utf8CharacterCount(lower_text) < 3;
  if (index_ready && is_short) {
    short_terms = TermsStartingWith(connection, lower_text);
    if (short_terms && short_terms->empty()) return {};
  }
  const bool use_match = index_ready && !lower_text.empty() && (!is_short || short_terms);
  std::string sql;
  if (!index_ready) {
    sql = R"(SELECT "key" FROM (SELECT "key", "body", "source" FROM "vx_history_image_rows"
                                UNION ALL SELECT "key", "body", "source" FROM "vx_history_url_rows")
             WHERE "key" BETWEEN ?1 AND ?2)";
  } else if (use_match) {
    sql = R"(SELECT "rowid" FROM "vx_history_fts" WHERE "vx_history_fts" MATCH ?3 AND "rowid" BETWEEN ?1 AND ?2
             ORDER BY "rowid" DESC LIMIT ?5)";
  } else {
    sql = R"(SELECT "key" FROM "vx_history" WHERE "key" BETWEEN ?1 AND ?2)";
  }
  if (!use_match) {
    if (!lower_text.empty()) sql += R"( AND "body" LIKE ?3 ESCAPE '\')";
    if (!query.source.empty()) sql += R"( AND "source" = ?4)";
    sql += R"( ORDER BY "key" DESC LIMIT ?5)";
  }
  db::Statement statement(connection, sql);
  statement.Bind(1, range.low).Bind(2, range.high).Bind(5, limit);
  if (use_match) {
    std::string match = BodyMatch(lower_text, short_terms ? &*short_terms : nullptr);
    if (!query.source.empty()) match += " AND source : " + Phrase(query.source);
    statement.Bind(3, match);
  } else {
    if (!lower_text.empty()) statement.Bind(3, ContainsPattern(lower_text));
    if (!query.source.empty()) statement.Bind(4, query.source);
  }
  std::vector<int64_t> keys;
  while (statement.Step()) keys.push_back(statement.Int(0));
  return keys;
}

// The text as the stored text is written: Latin letters in lower case.
std::string LowerText(db::Connection& connection, const std::string& text) {
  if (text.empty()) return text;
  db::Statement lower(connection, "SELECT lower(?)");
  lower.Bind(1, text);
  return lower.Step() ? lower.Text(0) : text;
}

std::vector<HistoryItem> ItemsOn(db::Connection& connection, const std::vector<HistoryRef>& refs) {
  db::Statement image(connection, std::string(R"(SELECT v."source", d."task_id", t."path", d."full_path", d."size",
                                                   d."updated_at", )") +
                                      R"(d."relative_path", d."url", d."thumbnail_url", d."image_width",
                                         d."image_height", d."client_name", d."imgid", d."delete", d."link_name")" +
                                      R"( FROM "vx_history_image_rows" v JOIN "vx_datas" d ON d."id" = v."id"
                                          LEFT JOIN "vx_tasks" t ON t."id" = d."task_id" WHERE v."id" = ?)");
  db::Statement url(connection, std::string(R"(SELECT "origin_url", "updated_at", )") + kLinkColumns +
                                    R"( FROM "vx_urls" WHERE "id" = ? AND "state" = 2)");
  std::vector<HistoryItem> items;
  for (const HistoryRef& ref : refs) {
    HistoryItem item;
    item.ref = ref;
    if (ref.kind == RowKind::kImage) {
      image.Bind(1, ref.id);
      if (image.Step()) {
        item.source = image.Text(0);
        item.task_id = image.Int(1);
        item.folder = image.Text(2);
        item.full_path = image.Text(3);
        item.size = image.Int(4);
        item.uploaded_at = image.Int(5);
        item.link = ReadLink(image, 6);
        item.link_name = image.Text(14);
        item.key = HistoryKey(item.uploaded_at, ref);
        items.push_back(std::move(item));
      }
      image.Reset();
    } else {
      url.Bind(1, ref.id);
      if (url.Step()) {
        item.source = kSourceUrl;
        item.origin_url = url.Text(0);
        item.uploaded_at = url.Int(1);
        item.link = ReadLink(url, 2);
        item.key = HistoryKey(item.uploaded_at, ref);
        items.push_back(std::move(item));
      }
      url.Reset();
    }
  }
  return items;
}

std::vector<HistoryRef> RefsOf(const std::vector<int64_t>& keys) {
  std::vector<HistoryRef> refs;
  refs.reserve(keys.size());
  for (int64_t key : keys) refs.push_back(RefOfKey(key));
  return refs;
}

}  // namespace

int64_t HistoryKey(int64_t uploaded_at, HistoryRef ref) {
  const int64_t time = std::clamp<int64_t>(uploaded_at, 0, kMaxUploadTime);
  return (time << 31) | (ref.kind == RowKind::kUrl ? kUrlBit : 0) | (ref.id & kIdMask);
}

HistoryRef RefOfKey(int64_t key) { return {(key & kUrlBit) ? RowKind::kUrl : RowKind::kImage, key & kIdMask}; }

int64_t UploadedAtOfKey(int64_t key) { return key >> 31; }

bool IsHistoryKey(int64_t key) { return key > 0 && (key & kIdMask) != 0; }

Result<HistoryPage> FindHistory(db::Database& database, const HistoryQuery& query, int64_t before_key, int64_t limit) {
  HistoryPage page;
  Error error = db::Try(database, [&](db::Connection& connection) {
    const bool ready = IndexReadyOn(connection);
    const std::string text = LowerText(connection, query.text);
    const KeyRange whole = RangeOf(query);
    // One walk from the newest match counts up to the cap and holds the first page; a later
    // page is a second walk from its cursor.
    std::vector<int64_t> counted = MatchingKeys(connection, query, text, whole, kHistoryCountCap + 1, ready);
    page.total_capped = static_cast<int64_t>(counted.size()) > kHistoryCountCap;
    page.total = std::min<int64_t>(static_cast<int64_t>(counted.size()), kHistoryCountCap);
    std::vector<int64_t> keys;
    if (before_key == 0) {
      keys.assign(counted.begin(), counted.begin() + std::min<int64_t>(static_cast<int64_t>(counted.size()), limit + 1));
    } else {
      KeyRange range = whole;
      range.high = std::min(range.high, before_key - 1);
      keys = MatchingKeys(connection, query, text, range, limit + 1, ready);
    }
    const bool more = static_cast<int64_t>(keys.size()) > limit;
    if (more) keys.resize(static_cast<size_t>(limit));
    page.items = ItemsOn(connection, RefsOf(keys));
    if (more && !keys.empty()) page.next_before = keys.back();
  });
  if (error) page = {};
  return {std::move(page), error};
}

Result<std::vector<HistoryRef>> FindHistoryRefs(db::Database& database, const HistoryQuery& query, int64_t before_key,
                                                int64_t limit, int64_t* last_key) {
  std::vector<HistoryRef> refs;
  Error error = db::Try(database, [&](db::Connection& connection) {
    KeyRange range = RangeOf(query);
    if (before_key > 0) range.high = std::min(range.high, before_key - 1);
    std::vector<int64_t> keys =
        MatchingKeys(connection, query, LowerText(connection, query.text), range, limit, IndexReadyOn(connection));
    if (last_key) *last_key = keys.empty() ? 0 : keys.back();
    refs = RefsOf(keys);
  });
  if (error) refs.clear();
  return {std::move(refs), error};
}

Result<std::vector<HistoryItem>> HistoryItemsOf(db::Database& database, const std::vector<HistoryRef>& refs) {
  std::vector<HistoryItem> items;
  Error error = db::Try(database, [&](db::Connection& connection) { items = ItemsOn(connection, refs); });
  if (error) items.clear();
  return {std::move(items), error};
}

Result<std::vector<HistoryRef>> ForgetHistory(db::Database& database, const std::vector<HistoryRef>& refs) {
  std::vector<HistoryRef> missing;
  Error error = db::Try(database, [&](db::Connection& connection) {
    missing.clear();
    db::Transaction transaction(connection);
    // Only uploaded rows are history; a pending or failed row is the upload view's.
    db::Statement image(connection, R"(DELETE FROM "vx_datas" WHERE "id" = ? AND "state" = 2)");
    db::Statement url(connection, R"(DELETE FROM "vx_urls" WHERE "id" = ? AND "state" = 2)");
    for (const HistoryRef& ref : refs) {
      db::Statement& statement = ref.kind == RowKind::kImage ? image : url;
      if (statement.Bind(1, ref.id).Run() == 0) missing.push_back(ref);
      statement.Reset();
    }
    transaction.Commit();
  });
  if (error) missing.clear();
  return {std::move(missing), error};
}

Error MarkDeletedOnHost(db::Database& database, HistoryRef ref) {
  return db::Try(database, [&](db::Connection& connection) {
    db::Transaction transaction(connection);
    const bool image = ref.kind == RowKind::kImage;
    db::Statement row(connection, std::string(R"(SELECT "url", "sha256", )") + (image ? R"("output_sha256")" : "''") +
                                      R"( FROM ")" + TableOf(ref.kind) + R"(" WHERE "id" = ? AND "state" = 2)");
    row.Bind(1, ref.id);
    if (!row.Step()) return;
    const std::string url = row.Text(0);
    const std::string hashes[] = {row.Text(1), row.Text(2)};
    const int64_t now = database.clock().Now();
    db::Statement update(connection, std::string("UPDATE \"") + TableOf(ref.kind) +
                                         R"(" SET "state" = ?, "updated_at" = ? WHERE "id" = ? AND "state" = 2)");
    update.Bind(1, row_state::kDeletedOnHost).Bind(2, now).Bind(3, ref.id).Run();
    // A row whose bytes were uploaded before took that upload's link instead of being sent:
    // it shares the link, which is now as dead for it. Such rows share a hash of the bytes,
    // which the partial hash indexes find (the literal "!= ''" lets the planner use them).
    static constexpr const char* kSharers[] = {
        R"(UPDATE "vx_datas" SET "state" = ?, "updated_at" = ? WHERE "sha256" = ? AND "sha256" != '' AND "url" = ? AND "state" = 2)",
        R"(UPDATE "vx_datas" SET "state" = ?, "updated_at" = ? WHERE "output_sha256" = ? AND "output_sha256" != '' AND "url" = ? AND "state" = 2)",
        R"(UPDATE "vx_urls" SET "state" = ?, "updated_at" = ? WHERE "sha256" = ? AND "sha256" != '' AND "url" = ? AND "state" = 2)",
    };
    if (!url.empty()) {
      for (const std::string& hash : hashes) {
        if (hash.empty()) continue;
        for (const char* sql : kSharers) {
          db::Statement sharers(connection, sql);
          sharers.Bind(1, row_state::kDeletedOnHost).Bind(2, now).Bind(3, hash).Bind(4, url).Run();
        }
      }
    }
    transaction.Commit();
  });
}

bool HistoryIndexReady(db::Database& database) {
  bool ready = false;
  db::Try(database, [&](db::Connection& connection) { ready = IndexReadyOn(connection); });
  return ready;
}

Result<int64_t> CountUploadedRows(db::Database& database) {
  int64_t count = 0;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT (SELECT count(*) FROM "vx_datas" WHERE "state" = 2) +
                                              (SELECT count(*) FROM "vx_urls" WHERE "state" = 2))");
    if (query.Step()) count = query.Int(0);
  });
  return {error ? 0 : count, error};
}

Result<HistoryBuildStep> BuildHistoryIndexStep(db::Database& database, int64_t rows) {
  HistoryBuildStep step;
  Error error = db::Try(database, [&](db::Connection& connection) {
    // Each slice is one write transaction: a row written meanwhile either is in the slice as
    // it is now or was indexed by its trigger, which the slice then leaves alone. The writers
    // that wait for the lock go first.
    db::Transaction transaction(connection, db::Turn::kAfterWaitingWriters);
    const auto began = std::chrono::steady_clock::now();
    db::Statement marker(connection, R"(SELECT "value" FROM "vx_options" WHERE "key" = ?)");
    marker.Bind(1, db::kHistoryBuildOption);
    if (!marker.Step()) {
      step.done = true;
      return;
    }
    int64_t last_image = 0, last_url = 0;
    std::istringstream(marker.Text(0)) >> last_image >> last_url;
    struct Table {
      const char* rows;
      const char* view;
      int64_t* last;
    } tables[] = {{"vx_datas", "vx_history_image_rows", &last_image}, {"vx_urls", "vx_history_url_rows", &last_url}};
    bool slice_done = false;
    for (const Table& table : tables) {
      db::Statement max_id(connection, std::string(R"(SELECT coalesce(max("id"), 0) FROM ")") + table.rows + "\"");
      max_id.Step();
      if (*table.last >= max_id.Int(0)) continue;
      db::Statement insert(connection, std::string(R"(INSERT OR IGNORE INTO "vx_history" SELECT "key", "body", "source"
                                                      FROM ")") + table.view + R"(" WHERE "id" > ? AND "id" <= ?)");
      step.added = insert.Bind(1, *table.last).Bind(2, *table.last + rows).Run();
      *table.last += rows;
      slice_done = true;
      break;
    }
    if (slice_done) {
      db::Statement save(connection, R"(UPDATE "vx_options" SET "value" = ? WHERE "key" = ?)");
      save.Bind(1, std::to_string(last_image) + " " + std::to_string(last_url)).Bind(2, db::kHistoryBuildOption).Run();
    } else {
      db::Statement finish(connection, R"(DELETE FROM "vx_options" WHERE "key" = ?)");
      finish.Bind(1, db::kHistoryBuildOption).Run();
      step.done = true;
    }
    transaction.Commit();
    step.held = std::chrono::steady_clock::now() - began;
  });
  return {step, error};
}

}  // namespace vexilo
