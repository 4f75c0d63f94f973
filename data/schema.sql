-- Schema of the template database data/db/vexilo_simple.db3.
-- Every query of the client is served by a primary key or one of the indexes below.

CREATE TABLE "vx_tasks" (
  "id"         INTEGER PRIMARY KEY AUTOINCREMENT,
  "path"       TEXT    NOT NULL DEFAULT '',
  "number"     INTEGER NOT NULL DEFAULT 0,
  "state"      INTEGER NOT NULL DEFAULT 0,
  "created_at" INTEGER NOT NULL DEFAULT 0,
  "updated_at" INTEGER NOT NULL DEFAULT 0,
  -- The folder's real path (links, "." and ".." resolved), for the duplicate check of a scan.
  "real_path"  TEXT    NOT NULL DEFAULT '',
  -- 1 while new images in the folder are taken as they arrive.
  "watching"   INTEGER NOT NULL DEFAULT 0
);
-- Duplicate check of a scanned folder.
CREATE INDEX "idx_vx_tasks_path" ON "vx_tasks" ("path");
CREATE INDEX "idx_vx_tasks_real_path" ON "vx_tasks" ("real_path");
-- Pruning of tasks created a month ago or earlier.
CREATE INDEX "idx_vx_tasks_created_at" ON "vx_tasks" ("created_at");

CREATE TABLE "vx_datas" (
  "id"            INTEGER PRIMARY KEY AUTOINCREMENT,
  "task_id"       INTEGER NOT NULL DEFAULT 0,
  "relative_path" TEXT    NOT NULL DEFAULT '',
  "url"           TEXT    NOT NULL DEFAULT '',
  "thumbnail_url" TEXT    NOT NULL DEFAULT '',
  "image_width"   INTEGER NOT NULL DEFAULT 0,
  "image_height"  INTEGER NOT NULL DEFAULT 0,
  "client_name"   TEXT    NOT NULL DEFAULT '',
  "imgid"         TEXT    NOT NULL DEFAULT '',
  "delete"        TEXT    NOT NULL DEFAULT '',
  "full_path"     TEXT    NOT NULL DEFAULT '',
  "state"         INTEGER NOT NULL DEFAULT 0,
  "created_at"    INTEGER NOT NULL DEFAULT 0,
  "updated_at"    INTEGER NOT NULL DEFAULT 0,
  "size"          INTEGER NOT NULL DEFAULT 0,
  -- The file as the scan found it: device, inode and modification time (0: not recorded).
  "file_dev"      INTEGER NOT NULL DEFAULT 0,
  "file_ino"      INTEGER NOT NULL DEFAULT 0,
  "file_mtime_ns" INTEGER NOT NULL DEFAULT 0,
  -- 1 once the file is the client's own recompression of it.
  "prepared"      INTEGER NOT NULL DEFAULT 0,
  -- Attempts that ended without a result, and the earliest start of the next (Unix ms);
  -- refusals: those the host answered with a status that says "later".
  "attempts"        INTEGER NOT NULL DEFAULT 0,
  "next_attempt_at" INTEGER NOT NULL DEFAULT 0,
  "refusals"        INTEGER NOT NULL DEFAULT 0,
  -- SHA-256 of the bytes as found and of the client's rewrite of them ('' when not known).
  "sha256"          TEXT    NOT NULL DEFAULT '',
  "output_sha256"   TEXT    NOT NULL DEFAULT '',
  -- The name the user gave an image whose kept copy is named otherwise, for its links
  -- ('': the file's own name).
  "link_name"       TEXT    NOT NULL DEFAULT '',
  -- Where the image went: upload address and UID ('' when not known); 1 once its link was
  -- found gone.
  "uploaded_to"     TEXT    NOT NULL DEFAULT '',
  "link_gone"       INTEGER NOT NULL DEFAULT 0
);
-- Pending rows oldest first: the index keeps rows of one state in id order.
CREATE INDEX "idx_vx_datas_state" ON "vx_datas" ("state");
-- Counts by task and state, retry of a task's failed rows, deletion of a task's rows.
CREATE INDEX "idx_vx_datas_task_state" ON "vx_datas" ("task_id", "state");
-- A task's rows in id order: the details pages and the CSV export.
CREATE INDEX "idx_vx_datas_task_id" ON "vx_datas" ("task_id", "id");
-- An image uploaded before, found by its bytes.
CREATE INDEX "idx_vx_datas_sha256" ON "vx_datas" ("sha256") WHERE "sha256" != '';
CREATE INDEX "idx_vx_datas_output_sha256" ON "vx_datas" ("output_sha256") WHERE "output_sha256" != '';

CREATE TABLE "vx_urls" (
  "id"            INTEGER PRIMARY KEY AUTOINCREMENT,
  "relative_path" TEXT    NOT NULL DEFAULT '',
  "origin_url"    TEXT    NOT NULL,
  "url"           TEXT    NOT NULL DEFAULT '',
  "thumbnail_url" TEXT    NOT NULL DEFAULT '',
  "image_width"   INTEGER NOT NULL DEFAULT 0,
  "image_height"  INTEGER NOT NULL DEFAULT 0,
  "client_name"   TEXT    NOT NULL DEFAULT '',
  "imgid"         VARCHAR(16)  NOT NULL DEFAULT '',
  "delete"        VARCHAR(128) NOT NULL DEFAULT '',
  "state"         INTEGER NOT NULL DEFAULT 0,
  "created_at"    INTEGER NOT NULL DEFAULT 0,
  "updated_at"    INTEGER NOT NULL DEFAULT 0,
  "attempts"        INTEGER NOT NULL DEFAULT 0,
  "next_attempt_at" INTEGER NOT NULL DEFAULT 0,
  "refusals"        INTEGER NOT NULL DEFAULT 0,
  "sha256"          TEXT    NOT NULL DEFAULT '',
  "uploaded_to"     TEXT    NOT NULL DEFAULT '',
  "link_gone"       INTEGER NOT NULL DEFAULT 0
);
-- Pending rows oldest first.
CREATE INDEX "idx_vx_urls_state" ON "vx_urls" ("state");
CREATE INDEX "idx_vx_urls_sha256" ON "vx_urls" ("sha256") WHERE "sha256" != '';
-- Reset of the failed rows created on one day.
CREATE INDEX "idx_vx_urls_state_created_at" ON "vx_urls" ("state", "created_at");

CREATE TABLE "vx_options" (
  "id"         INTEGER PRIMARY KEY AUTOINCREMENT,
  "key"        TEXT    NOT NULL DEFAULT '',
  "value"      TEXT    NOT NULL DEFAULT '',
  "note"       TEXT    NOT NULL DEFAULT '',
  "created_at" INTEGER NOT NULL DEFAULT 0,
  "updated_at" INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX "idx_vx_options_key" ON "vx_options" ("key");
