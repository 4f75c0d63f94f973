#include "model/history_schema.h"

namespace vexilo::db {

// The text is lower-cased (SQLite's lower(): Latin letters) both here and in a search, and the
// tokenizer keeps case, so the index and the short searches that scan the text agree on what
// matches. An image row's text is its file (folder and name) and its link; a URL row's, its
// source address and its link. Images uploaded at once live in the day's folder
// .../data/quick/YYYY-MM-DD, which names their source. Two line breaks end the text, so that
// every character of it begins a trigram: a search of one or two characters finds its rows
// among the index's terms that begin with it (vx_history_terms).
const char kHistorySchema[] = R"SQL(
CREATE VIEW IF NOT EXISTS "vx_history_image_rows" AS
  SELECT d."id" AS "id",
         (max(0, min(d."updated_at", 4294967295)) << 31) | d."id" AS "key",
         lower(d."full_path" || char(10) || d."url" || char(10, 10)) AS "body",
         CASE WHEN t."path" GLOB '*/data/quick/[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
              THEN 'quick' ELSE 'folder' END AS "source"
  FROM "vx_datas" d LEFT JOIN "vx_tasks" t ON t."id" = d."task_id"
  WHERE d."state" = 2;

CREATE VIEW IF NOT EXISTS "vx_history_url_rows" AS
  SELECT u."id" AS "id",
         (max(0, min(u."updated_at", 4294967295)) << 31) | (1 << 30) | u."id" AS "key",
         lower(u."origin_url" || char(10) || u."url" || char(10, 10)) AS "body",
         'url' AS "source"
  FROM "vx_urls" u
  WHERE u."state" = 2;

CREATE TABLE IF NOT EXISTS "vx_history" (
  "key"    INTEGER PRIMARY KEY,
  "body"   TEXT NOT NULL,
  "source" TEXT NOT NULL
);
-- The list of one source, newest first.
CREATE INDEX IF NOT EXISTS "idx_vx_history_source" ON "vx_history" ("source", "key");

CREATE VIRTUAL TABLE IF NOT EXISTS "vx_history_fts" USING fts5(
  "body", "source", content = 'vx_history', content_rowid = 'key', tokenize = 'trigram case_sensitive 1');

-- The index's terms, each with the number of rows that hold it.
CREATE VIRTUAL TABLE IF NOT EXISTS "vx_history_terms" USING fts5vocab("vx_history_fts", 'row');

CREATE TRIGGER IF NOT EXISTS "vx_history_insert" AFTER INSERT ON "vx_history" BEGIN
  INSERT INTO "vx_history_fts" ("rowid", "body", "source") VALUES (NEW."key", NEW."body", NEW."source");
END;
CREATE TRIGGER IF NOT EXISTS "vx_history_delete" AFTER DELETE ON "vx_history" BEGIN
  INSERT INTO "vx_history_fts" ("vx_history_fts", "rowid", "body", "source")
    VALUES ('delete', OLD."key", OLD."body", OLD."source");
END;

-- The old key is the views' key of the OLD row; the new entry is read through the views.
CREATE TRIGGER IF NOT EXISTS "vx_datas_history_insert" AFTER INSERT ON "vx_datas" WHEN NEW."state" = 2 BEGIN
  INSERT INTO "vx_history" SELECT "key", "body", "source" FROM "vx_history_image_rows" WHERE "id" = NEW."id";
END;
CREATE TRIGGER IF NOT EXISTS "vx_datas_history_update" AFTER UPDATE ON "vx_datas"
  WHEN (OLD."state" = 2 OR NEW."state" = 2) AND (OLD."state" != NEW."state" OR OLD."updated_at" != NEW."updated_at"
        OR OLD."full_path" != NEW."full_path" OR OLD."url" != NEW."url" OR OLD."task_id" != NEW."task_id") BEGIN
  DELETE FROM "vx_history" WHERE OLD."state" = 2 AND "key" = (max(0, min(OLD."updated_at", 4294967295)) << 31) | OLD."id";
  INSERT INTO "vx_history" SELECT "key", "body", "source" FROM "vx_history_image_rows" WHERE "id" = NEW."id";
END;
CREATE TRIGGER IF NOT EXISTS "vx_datas_history_delete" AFTER DELETE ON "vx_datas" WHEN OLD."state" = 2 BEGIN
  DELETE FROM "vx_history" WHERE "key" = (max(0, min(OLD."updated_at", 4294967295)) << 31) | OLD."id";
END;

CREATE TRIGGER IF NOT EXISTS "vx_urls_history_insert" AFTER INSERT ON "vx_urls" WHEN NEW."state" = 2 BEGIN
  INSERT INTO "vx_history" SELECT "key", "body", "source" FROM "vx_history_url_rows" WHERE "id" = NEW."id";
END;
CREATE TRIGGER IF NOT EXISTS "vx_urls_history_update" AFTER UPDATE ON "vx_urls"
  WHEN (OLD."state" = 2 OR NEW."state" = 2) AND (OLD."state" != NEW."state" OR OLD."updated_at" != NEW."updated_at"
        OR OLD."origin_url" != NEW."origin_url" OR OLD."url" != NEW."url") BEGIN
  DELETE FROM "vx_history" WHERE OLD."state" = 2
    AND "key" = (max(0, min(OLD."updated_at", 4294967295)) << 31) | (1 << 30) | OLD."id";
  INSERT INTO "vx_history" SELECT "key", "body", "source" FROM "vx_history_url_rows" WHERE "id" = NEW."id";
END;
CREATE TRIGGER IF NOT EXISTS "vx_urls_history_delete" AFTER DELETE ON "vx_urls" WHEN OLD."state" = 2 BEGIN
  DELETE FROM "vx_history" WHERE "key" = (max(0, min(OLD."updated_at", 4294967295)) << 31) | (1 << 30) | OLD."id";
END;
)SQL";

}  // namespace vexilo::db
