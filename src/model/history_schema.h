#pragma once

namespace vexilo::db {

// The history of uploaded images: the table of their searched text (vx_history, one row per
// uploaded image or URL row, keyed by its place in the history) with its trigram index
// (vx_history_fts), the views that say what each uploaded row contributes, and the triggers
// that keep both in step with every write of vx_datas and vx_urls. Every statement is
// idempotent ("IF NOT EXISTS"); the template database and older databases run the same text.
//
// A row's key orders the history: its upload time (the row's last update, Unix seconds) in
// the bits above 31, its kind (0 image row, 1 URL row) in bit 30, its id below. Keyset paging
// and date ranges are ranges of this one integer, which is also the index's rowid.
extern const char kHistorySchema[];

}  // namespace vexilo::db

namespace vexilo::db {

// The vx_options key that is present while the index of an older database is being built; its
// value is the last image row id and the last URL row id already indexed ("12 0").
inline constexpr const char* kHistoryBuildOption = "history_index_build";

}  // namespace vexilo::db
