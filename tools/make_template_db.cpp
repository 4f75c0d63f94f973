// Creates the empty template database from the schema file: make_template_db SCHEMA OUT
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "model/history_schema.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCHEMA.sql OUT.db3\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream sql;
  sql << in.rdbuf();
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[2], &db) != SQLITE_OK) {
    std::fprintf(stderr, "cannot create %s: %s\n", argv[2], sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  char* err = nullptr;
  // The history's index and its triggers have one text, which older databases get at start.
  sql << vexilo::db::kHistorySchema;
  int rc = sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "schema failed: %s\n", err ? err : "unknown error");
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
