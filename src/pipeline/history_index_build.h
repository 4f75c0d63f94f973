#pragma once

#include <stop_token>

namespace vexilo {

namespace db {
class Database;
}  // namespace db

// A database made by an older client has no history index yet: it is built after the start on
// a thread of its own, a slice of rows per write transaction, with its progress in the error
// log, while the client serves and writes (each slice holds the write lock briefly and begins
// after the client's writers that wait for it) (searches read the rows themselves until it is whole). A
// build cut short by the end of the program (or by `stop`, between two slices) goes on at the
// next start. Does nothing when the index is whole.
void BuildHistoryIndex(db::Database& database, std::stop_token stop);

}  // namespace vexilo
