#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/row_attempts.h"
#include "model/uploaded_link.h"

namespace vexilo {

namespace db {
class Database;
}  // namespace db

// The history of every uploaded image: the uploaded rows (state 2) of every task and of URL
// re-hosting, newest first by the time they were uploaded, found by their text.

// Where an image came from.
inline constexpr const char* kSourceFolder = "folder";
inline constexpr const char* kSourceUrl = "url";
inline constexpr const char* kSourceQuick = "quick";

// A search of the history. The text is looked for as it is, anywhere in a row's file (folder
// and name) or source address and in its link, Latin letters without case.
struct HistoryQuery {
  std::string text;
  int64_t from = 0;   // uploaded at or after (Unix seconds); 0: no bound
  int64_t to = 0;     // uploaded at or before; 0: no bound
  std::string source; // "" for every source, or one of the kSource names
};

// A row's place in the history: the key orders it (upload time, kind, id), newest last.
struct HistoryRef {
  RowKind kind = RowKind::kImage;
  int64_t id = 0;
};
int64_t HistoryKey(int64_t uploaded_at, HistoryRef ref);
HistoryRef RefOfKey(int64_t key);
int64_t UploadedAtOfKey(int64_t key);
// True when the key is one the history can hold (a cursor handed out, read back).
bool IsHistoryKey(int64_t key);

struct HistoryItem {
  HistoryRef ref;
  int64_t key = 0;
  std::string source;
  int64_t task_id = 0;
  std::string folder;      // the task's folder ('' for a URL row)
  std::string full_path;   // the image row's file ('' for a URL row)
  std::string link_name;   // the image row's name in its links, where not its file's (DataTable::LinkName)
  std::string origin_url;  // the URL row's source address ('' for an image row)
  UploadedLink link;
  int64_t size = 0;
  int64_t uploaded_at = 0;
};

// Totals are counted up to this many; more reads as this many, capped.
inline constexpr int64_t kHistoryCountCap = 10000;

struct HistoryPage {
  std::vector<HistoryItem> items;
  int64_t total = 0;          // matches, at most kHistoryCountCap
  bool total_capped = false;  // more than kHistoryCountCap matched
  int64_t next_before = 0;    // the key to pass for the next page; 0 at the end
};

// One page of the matches, newest first, of those below before_key (0: from the newest).
Result<HistoryPage> FindHistory(db::Database& database, const HistoryQuery& query, int64_t before_key, int64_t limit);
// Up to limit matches below before_key, newest first, without their rows: what an action on
// every match walks through.
Result<std::vector<HistoryRef>> FindHistoryRefs(db::Database& database, const HistoryQuery& query, int64_t before_key,
                                                int64_t limit, int64_t* last_key);

// The uploaded rows of the refs, in the order given; those that are gone are left out.
Result<std::vector<HistoryItem>> HistoryItemsOf(db::Database& database, const std::vector<HistoryRef>& refs);

// Deletes the uploaded rows from the local records, in one transaction; returns those that
// were not in the history (gone already, or not uploaded).
Result<std::vector<HistoryRef>> ForgetHistory(db::Database& database, const std::vector<HistoryRef>& refs);
// Marks an uploaded row deleted on the image host, with every uploaded row that took the same
// link for the same bytes: they leave the history, the link never reused.
Error MarkDeletedOnHost(db::Database& database, HistoryRef ref);

// The index of a database made by an older client is built after the start, a slice at a
// time; until it is whole, searches read the rows themselves.
bool HistoryIndexReady(db::Database& database);
// Adds the next slice of at most `rows` rows to the index, in one write transaction that
// begins after the writers waiting for the lock; done is set when nothing is left.
struct HistoryBuildStep {
  bool done = false;
  int64_t added = 0;
  std::chrono::steady_clock::duration held{};  // how long the slice held the write lock
};
Result<HistoryBuildStep> BuildHistoryIndexStep(db::Database& database, int64_t rows);
// The uploaded rows, for the build's progress.
Result<int64_t> CountUploadedRows(db::Database& database);

}  // namespace vexilo
