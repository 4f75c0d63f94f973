#include "model/schema_upgrade.h"

#include "model/history_schema.h"

#include <set>
#include <string>

namespace vexilo::db {
namespace {

struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};

// Every column added to a table after the first release, in the order they came. Old rows
// take the default, which always means "not known" or "nothing yet".
constexpr AddedColumn kAddedColumns[] = {
    // The folder's real path, for the duplicate check of a scan ('' for tasks of old clients).
    {"vx_tasks", "real_path", "TEXT NOT NULL DEFAULT ''"},
    // 1 while new images in the task's folder are taken as they arrive.
    {"vx_tasks", "watching", "INTEGER NOT NULL DEFAULT 0"},
    // The identity of the file as the scan found it (0: not recorded).
    {"vx_datas", "file_dev", "INTEGER NOT NULL DEFAULT 0"},
    {"vx_datas", "file_ino", "INTEGER NOT NULL DEFAULT 0"},
    {"vx_datas", "file_mtime_ns", "INTEGER NOT NULL DEFAULT 0"},
    // 1 once the file on disk is the client's own recompression of it: not compressed again.
    {"vx_datas", "prepared", "INTEGER NOT NULL DEFAULT 0"},
    // Automatic retries: attempts that ended without a result, and when the next may start
    // (Unix milliseconds; 0: at once).
    {"vx_datas", "attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"vx_datas", "next_attempt_at", "INTEGER NOT NULL DEFAULT 0"},
    // Of those attempts, the ones the host answered with a status that says "later".
    {"vx_datas", "refusals", "INTEGER NOT NULL DEFAULT 0"},
    {"vx_urls", "attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"vx_urls", "next_attempt_at", "INTEGER NOT NULL DEFAULT 0"},
    {"vx_urls", "refusals", "INTEGER NOT NULL DEFAULT 0"},
    // SHA-256 of the bytes as found, and of the client's rewrite of them ('' when not known),
    // for finding an image that was uploaded before.
    {"vx_datas", "sha256", "TEXT NOT NULL DEFAULT ''"},
    {"vx_datas", "output_sha256", "TEXT NOT NULL DEFAULT ''"},
    {"vx_urls", "sha256", "TEXT NOT NULL DEFAULT ''"},
    // The name the user gave an image whose kept copy is named otherwise, for its links ('':
    // the file's own name).
    {"vx_datas", "link_name", "TEXT NOT NULL DEFAULT ''"},
    // Where the image went (upload address and UID, '' when not known), and 1 once its link
    // was found gone: an image's links are given again only for the same host and account,
    // and only while they are served.
    {"vx_datas", "uploaded_to", "TEXT NOT NULL DEFAULT ''"},
    {"vx_datas", "link_gone", "INTEGER NOT NULL DEFAULT 0"},
    {"vx_urls", "uploaded_to", "TEXT NOT NULL DEFAULT ''"},
    {"vx_urls", "link_gone", "INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kAddedIndexes[] = {
    // The task details' pages read a task's rows in id order.
    R"(CREATE INDEX IF NOT EXISTS "idx_vx_datas_task_id" ON "vx_datas" ("task_id", "id"))",
    R"(CREATE INDEX IF NOT EXISTS "idx_vx_tasks_real_path" ON "vx_tasks" ("real_path"))",
    R"(CREATE INDEX IF NOT EXISTS "idx_vx_datas_sha256" ON "vx_datas" ("sha256") WHERE "sha256" != '')",
    R"(CREATE INDEX IF NOT EXISTS "idx_vx_datas_output_sha256" ON "vx_datas" ("output_sha256") WHERE "output_sha256" != '')",
    R"(CREATE INDEX IF NOT EXISTS "idx_vx_urls_sha256" ON "vx_urls" ("sha256") WHERE "sha256" != '')",
};

std::set<std::string> ColumnsOf(Connection& connection, const std::string& table) {
  std::set<std::string> columns;
  // The table names are the constants above, never outside input.
  Statement info(connection, "PRAGMA table_info(\"" + table + "\")");
  while (info.Step()) columns.insert(info.Text(1));
  return columns;
}

bool TableExists(Connection& connection, const char* name) {
  Statement query(connection, R"(SELECT count(*) FROM "sqlite_master" WHERE "type" = 'table' AND "name" = ?)");
  query.Bind(1, name);
  return query.Step() && query.Int(0) > 0;
}

// A database without the history's index gets it here, empty; when it already holds uploaded
// rows, the marker asks the background build to add them, so the start does not wait for it.
void AddHistoryIndex(Connection& connection) {
  const bool had_index = TableExists(connection, "vx_history");
  connection.Exec(kHistorySchema);
  if (had_index) return;
  Statement uploaded(connection, R"(SELECT EXISTS (SELECT 1 FROM "vx_datas" WHERE "state" = 2)
                                        OR EXISTS (SELECT 1 FROM "vx_urls" WHERE "state" = 2))");
  if (!uploaded.Step() || uploaded.Int(0) == 0) return;
  Statement marker(connection, R"(INSERT INTO "vx_options" ("key", "value", "note", "created_at", "updated_at")
                                  VALUES (?, '0 0', '', 0, 0))");
  marker.Bind(1, kHistoryBuildOption).Run();
}

}  // namespace

void UpgradeSchema(Connection& connection) {
  Transaction transaction(connection);
  std::string last_table;
  std::set<std::string> columns;
  for (const AddedColumn& added : kAddedColumns) {
    if (added.table != last_table) {
      last_table = added.table;
      columns = ColumnsOf(connection, last_table);
    }
    if (columns.count(added.column)) continue;
    connection.Exec(std::string("ALTER TABLE \"") + added.table + "\" ADD COLUMN \"" + added.column + "\" " +
                    added.definition);
  }
  for (const char* index : kAddedIndexes) connection.Exec(index);
  AddHistoryIndex(connection);
  transaction.Commit();
}

}  // namespace vexilo::db
