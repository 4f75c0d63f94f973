/*
 * Keeps for each image or URL row the hashes of its bytes, the host store it went to and whether
 * its link is gone, and uses them to find an earlier upload of the same bytes. A hash stored by
 * RecordHash can match only once RecordUploadedTo has stored the same host key and the row is in
 * state 2 with a link. MarkLinkGone takes a row out of the matches until RecordUploadedTo clears
 * the flag again.
 */
#include "model/image_hashes.h"

#include "model/database.h"

namespace vexilo {
// A row without a hash and an id without a row both give '' and no error.
Result<std::string> StoredHash(db::Database& database, RowKind kind, int64_t id) {
  std::string hash;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, std::string(R"(SELECT "sha256" FROM ")") + TableOf(kind) + R"(" WHERE "id" = ?)");
    query.Bind(1, id);
    if (query.Step()) hash = query.Text(0);
  });
  return {std::move(hash), error};
}

Error RecordHash(db::Database& database, RowKind kind, int64_t id, const std::string& sha256, bool output) {
  // Only image rows are rewritten by the client; a URL row keeps one hash.
  const char* column = output && kind == RowKind::kImage ? "output_sha256" : "sha256";
  return db::Try(database, [&](db::Connection& connection) {
    // SQL parameters cannot stand for table or column names, so these are joined in from fixed
    // choices; values are bound.
    db::Statement update(connection, std::string(R"(UPDATE ")") + TableOf(kind) + R"(" SET ")" + column +
                                         R"(" = ? WHERE "id" = ?)");
    update.Bind(1, sha256).Bind(2, id);
    update.Run();
  });
}

// The newline keeps the pairs ("ab", "c") and ("a", "bc") from giving one key.
std::string HostKeyOf(const std::string& api, const std::string& uid) { return api + "\n" + uid; }

Error RecordUploadedTo(db::Database& database, RowKind kind, int64_t id, const std::string& host_key) {
  return db::Try(database, [&](db::Connection& connection) {
    db::Statement update(connection, std::string(R"(UPDATE ")") + TableOf(kind) +
                                         R"(" SET "uploaded_to" = ?, "link_gone" = 0 WHERE "id" = ?)");
    update.Bind(1, host_key).Bind(2, id);
    update.Run();
  });
}

Error MarkLinkGone(db::Database& database, RowKind kind, int64_t id) {
  return db::Try(database, [&](db::Connection& connection) {
    db::Statement update(connection, std::string(R"(UPDATE ")") + TableOf(kind) + R"(" SET "link_gone" = 1 WHERE "id" = ?)");
    update.Bind(1, id);
    update.Run();
  });
}

Result<std::optional<UploadedTwin>> FindUploadedTwin(db::Database& database, const std::string& sha256,
                                                     RowKind self_kind, int64_t self_id, const std::string& host_key) {
  std::optional<UploadedTwin> twin;
  // '' marks a row without a hash, so searching for it would match unrelated rows.
  if (sha256.empty()) return {twin, {}};
  Error error = db::Try(database, [&](db::Connection& connection) {
    // Each branch is served by a partial index on its hash column; the oldest upload wins.
    struct Source {
      RowKind kind;
      const char* where;
    } sources[] = {
        {RowKind::kImage, R"("sha256" = ?)"},
        {RowKind::kImage, R"("output_sha256" = ?)"},
        {RowKind::kUrl, R"("sha256" = ?)"},
    };
    // The first branch with a hit ends the search, so "oldest" holds within a branch: image row 90
    // found by sha256 comes before image row 12 found by output_sha256.
    for (const Source& source : sources) {
      db::Statement query(connection, std::string("SELECT \"id\", ") + kLinkColumns + R"( FROM ")" +
                                          TableOf(source.kind) + "\" WHERE " + source.where +
                                          R"( AND "state" = 2 AND "url" != '' AND "uploaded_to" = ? AND "link_gone" = 0
                                             AND NOT ("id" = ? AND ? = 1) ORDER BY "id" ASC LIMIT 1)");
      // Ids are unique per table only: image row 7 must skip itself but may match URL row 7, hence
      // the flag.
      query.Bind(1, sha256).Bind(2, host_key).Bind(3, self_id).Bind(4, int64_t{source.kind == self_kind ? 1 : 0});
      if (query.Step()) {
        twin = UploadedTwin{source.kind, query.Int(0), ReadLink(query, 1)};
        return;
      }
    }
  });
  return {twin, error};
}

}  // namespace vexilo
