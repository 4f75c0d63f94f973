// The history's actions against the development host: deleting on the host through each row's
// deletion link, forgetting, and exporting, through the handlers.
#include "api/history_handlers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "model/image_rows.h"
#include "pipeline/folder_job.h"
#include "support/devhost_fixture.h"
#include "support/fixtures.h"
#include "support/handler_env.h"
#include "support/loopback_server.h"

namespace vexilo {
namespace {

using nlohmann::json;

// Each test sets up rows, calls a handler directly and then compares three things: the answer's
// envelope, the row in vx_datas, and what the host still serves. AddPhoto writes a file and a
// pending row, UploadVexilo brings pending rows to state 2 with their links filled in, and Post
// sends a JSON body to the handler under test. The upload has to come before a deletion, because
// the deletion works from the link stored in the row. One test skips the upload and writes links
// to a small server of its own into the rows, to choose the host's answers itself.
class ApiHistory : public test::DevHostFixture {
 protected:
  // A pending row for a new JPEG of the given width (or of the given bytes).
  int64_t AddPhoto(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(sandbox_ / "photos");
    DataTable row;
    row.TaskID = 1;
    row.FullPath = (sandbox_ / "photos" / name).string();
    // The file must exist under the row's path before UploadVexilo runs, since the job takes the
    // image from there.
    test::WriteFile(row.FullPath, bytes);
    auto inserted = DataInsert(db(), row);
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function returning an
    // id can't do.
    EXPECT_FALSE(inserted.error);
    return inserted.value;
  }
  // The name is quoted because delete is an SQL keyword. A row that is gone gives an empty string,
  // which the forget test uses to tell a removed row from one that is only marked.
  std::string Column(int64_t id, const std::string& column) const {
    return db_.Query("SELECT \"" + column + "\" FROM vx_datas WHERE id = " + std::to_string(id));
  }
  // The handler is called as a plain function, so the same path serves for all of them. The form
  // fields stay empty and the body travels in json_body alone.
  json Post(HttpResponse (*handler)(Client&, const HttpRequest&), const json& body) {
    HttpRequest request = test::PostRequest("/api/history", {});
    request.json_body = body.dump();
    return test::EnvelopeOf(handler(client(), request));
  }
  // The body as the server writes it: the first part, then every piece until the last.
  static std::string WholeBody(HttpResponse response) {
    std::string whole = response.body;
    // An empty next_piece means the first part is the whole body, and the loop is skipped.
    for (bool more = static_cast<bool>(response.next_piece); more;) {
      std::string piece;
      more = response.next_piece(piece);
      // Appended whatever the call returned: the call that answers false can still have filled the
      // last piece.
      whole += piece;
    }
    return whole;
  }
  // Ids keep their order and repeats stay in, so a test can name one row many times. Items({7})
  // gives {"items": [{"kind": "image", "id": 7}]}.
  static json Items(const std::vector<int64_t>& ids) {
    json items = json::array();
    for (int64_t id : ids) items.push_back({{"kind", "image"}, {"id", id}});
    return {{"items", items}};
  }
};

TEST_F(ApiHistory, DeletedOnTheHostLeavesTheHistoryAndItsBytesGoUpAnew) {
  // Widths 21 and 22 make different bytes, so a and b each get an upload and a link of their own.
  const std::string bytes = test::MakeJpeg(21, 8);
  const int64_t a = AddPhoto("a.jpg", bytes);
  const int64_t b = AddPhoto("b.jpg", test::MakeJpeg(22, 8));
  UploadVexilo(client());
  ASSERT_EQ(Column(a, "state"), "2");
  ASSERT_EQ(Column(b, "state"), "2");
  const std::string a_url = Column(a, "url");
  const std::string b_url = Column(b, "url");
  // b's deletion link has lost its key: the host refuses it.
  db_.Query("UPDATE vx_datas SET \"delete\" = substr(\"delete\", 1, length(\"delete\") - 4) || 'beef' WHERE id = " +
            std::to_string(b));

  // Three outcomes in one request: a is deleted, b is refused by the host, and 999 has no row. A
  // failed item doesn't stop the others or fail the request, so the code is 200 with one done and
  // two failed.
  json answer = Post(HistoryDelete, Items({a, b, 999}));
  ASSERT_EQ(answer["code"], 200) << answer.dump();
  EXPECT_EQ(answer["data"]["done"], 1);
  ASSERT_EQ(answer["data"]["failed"].size(), 2u);
  // Keyed by id, so the checks don't depend on the order in which the failures are listed.
  std::map<int64_t, std::string> reasons;
  for (const json& failed : answer["data"]["failed"]) reasons[failed["id"]] = failed["reason"];
  EXPECT_NE(reasons[b].find("403"), std::string::npos) << reasons[b];
  EXPECT_EQ(reasons[999], "记录不存在");

  // A deleted image keeps its row with state 3; the list further down leaves such rows out.
  EXPECT_EQ(Column(a, "state"), "3");
  EXPECT_EQ(Served(a_url), "not served");
  // A refusal changes nothing on either side: the row stays uploaded and the host goes on serving
  // the image.
  EXPECT_EQ(Column(b, "state"), "2");
  EXPECT_NE(Served(b_url), "not served");
  auto listed = test::EnvelopeOf(HistoryList(client(), test::GetRequest("/api/history")));
  ASSERT_EQ(listed["data"]["items"].size(), 1u);
  EXPECT_EQ(listed["data"]["items"][0]["id"], b);
  EXPECT_NE(Log().find("在图床删除失败:" + b_url + "失败原因:"), std::string::npos);

  // The same bytes found later are uploaded, not answered with the deleted link.
  const int uploads = host_->UploadCount();
  // A new path with a's bytes. Were a's row still at state 2, this one would take its link without
  // an upload; with a at state 3 the host's count must rise by one.
  const int64_t again = AddPhoto("a-again.jpg", bytes);
  UploadVexilo(client());
  EXPECT_EQ(Column(again, "state"), "2");
  EXPECT_EQ(host_->UploadCount(), uploads + 1);
  EXPECT_NE(Column(again, "url"), a_url);
  EXPECT_NE(Served(Column(again, "url")), "not served");
}

// A host's answer counts as a deletion only when it is the host's own confirmation, or when the
// image's link has stopped answering; a login page is neither.
TEST_F(ApiHistory, ADeletionCountsOnlyWhenTheHostConfirmsIt) {
  // Atomic because the server's threads raise it while the test reads it. It is declared before
  // the server and so destroyed after it.
  std::atomic<int> asked{0};
  test::LoopbackServer host([&](httplib::Server& server) {
    // Builds a handler with a fixed answer. Status, body and type are captured by value, since the
    // handler runs long after this call has returned; only the counter is shared.
    auto answer = [&](int status, std::string body, const char* type) {
      return [&asked, status, body, type](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.status = status;
        res.set_content(body, type);
      };
    };
    server.Get("/d/login", answer(200, "<html><form>Sign in</form></html>", "text/html"));
    // The refusal stands in the JSON code while the HTTP status is 200, so the status alone can't
    // decide.
    server.Get("/d/refused", answer(200, R"({"code":403,"msg":"not yours"})", "application/json"));
    server.Get("/d/ok", answer(200, R"({"code":200,"msg":"success"})", "application/json"));
    // The image routes don't touch the counter, so asked counts deletion requests only.
    server.Get("/i/served", [](const httplib::Request&, httplib::Response& res) { res.set_content("img", "image/png"); });
    server.Get("/i/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  });
  // Makes a row look uploaded without any upload. The width follows the length of the name, which
  // differs between the names used here: "repeated.jpg" has 12 characters and gives a width of 20.
  auto uploaded = [&](const std::string& name, const std::string& deletion, const std::string& image) {
    const int64_t id = AddPhoto(name, test::MakeJpeg(static_cast<int>(8 + name.size()), 8));
    db_.Query("UPDATE vx_datas SET state = 2, updated_at = 1, url = '" + host.Url(image) + "', \"delete\" = '" +
              host.Url(deletion) + "' WHERE id = " + std::to_string(id));
    return id;
  };
  // The image link matters only when the deletion link gave no confirmation. So a login page
  // counts as a deletion when the image answers 410, while a confirmed deletion counts even with
  // the image still served. reason is a part of the expected failure text, null where the deletion
  // succeeds.
  struct Case {
    const char* name;
    const char* deletion;
    const char* image;
    bool deleted;
    const char* reason;
  } cases[] = {
      {"login page, image still served", "/d/login", "/i/served", false, "HTTP 200"},
      {"login page, image gone", "/d/login", "/i/gone", true, nullptr},
      {"the host refuses", "/d/refused", "/i/served", false, "not yours"},
      {"the host confirms", "/d/ok", "/i/served", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = uploaded(std::string(c.name) + ".jpg", c.deletion, c.image);
    json answer = Post(HistoryDelete, Items({id}));
    ASSERT_EQ(answer["code"], 200) << answer.dump();
    EXPECT_EQ(answer["data"]["done"], c.deleted ? 1 : 0) << answer.dump();
    EXPECT_EQ(Column(id, "state"), c.deleted ? "3" : "2");
    if (c.reason != nullptr) {
      ASSERT_EQ(answer["data"]["failed"].size(), 1u);
      EXPECT_NE(answer["data"]["failed"][0]["reason"].get<std::string>().find(c.reason), std::string::npos)
          << answer.dump();
    }
  }

  // One item named 500 times is one item: one request, one deletion.
  const int64_t repeated = uploaded("repeated.jpg", "/d/ok", "/i/served");
  // The cases above have already raised the count.
  asked = 0;
  json answer = Post(HistoryDelete, Items(std::vector<int64_t>(500, repeated)));
  EXPECT_EQ(answer["data"]["done"], 1) << answer.dump();
  EXPECT_EQ(asked, 1);
}

// An image whose bytes were uploaded before took that upload's link: deleting either marks
// both, and neither is listed with the dead link.
TEST_F(ApiHistory, DeletingALinkMarksEveryRowThatShares) {
  // a is uploaded alone first, so that the second run finds a finished upload of the same bytes
  // when it comes to b.
  const std::string bytes = test::MakeJpeg(31, 8);
  const int64_t a = AddPhoto("a.jpg", bytes);
  UploadVexilo(client());
  const int64_t b = AddPhoto("b.jpg", bytes);
  const int64_t other = AddPhoto("other.jpg", test::MakeJpeg(32, 8));
  UploadVexilo(client());
  ASSERT_EQ(Column(b, "state"), "2");
  // Without a shared link the checks below would prove nothing.
  ASSERT_EQ(Column(b, "url"), Column(a, "url"));

  json answer = Post(HistoryDelete, Items({a}));
  // One item was named, so done is 1 although two rows change to state 3.
  EXPECT_EQ(answer["data"]["done"], 1) << answer.dump();
  EXPECT_EQ(Column(a, "state"), "3");
  EXPECT_EQ(Column(b, "state"), "3");
  EXPECT_EQ(Column(other, "state"), "2");
  auto listed = test::EnvelopeOf(HistoryList(client(), test::GetRequest("/api/history")));
  ASSERT_EQ(listed["data"]["items"].size(), 1u);
  EXPECT_EQ(listed["data"]["items"][0]["id"], other);
}

TEST_F(ApiHistory, ForgetKeepsTheImagesOnTheHostAndAQueryMeansEveryMatch) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(AddPhoto("p" + std::to_string(i) + ".jpg", test::MakeJpeg(30 + i, 8)));
  UploadVexilo(client());
  // Read now, because forgetting removes the row that holds it.
  const std::string kept_url = Column(ids[0], "url");

  json answer = Post(HistoryForget, Items({ids[0]}));
  EXPECT_EQ(answer["data"]["done"], 1);
  // Forgetting takes the row out of the table, where a deletion would leave it at state 3.
  EXPECT_EQ(Column(ids[0], "id"), "");
  EXPECT_NE(Served(kept_url), "not served");

  // The text is matched against the file name, and only one of p0.jpg to p3.jpg fits.
  answer = Post(HistoryForget, {{"query", {{"q", "p2.jpg"}}}});
  EXPECT_EQ(answer["data"]["done"], 1);
  EXPECT_EQ(Column(ids[2], "id"), "");
  answer = Post(HistoryForget, {{"query", {{"q", ""}}}});
  // Of four rows, one was forgotten by id and one by name, so p1 and p3 are left.
  EXPECT_EQ(answer["data"]["done"], 2);
  EXPECT_EQ(db_.Query("SELECT count(*) FROM vx_datas"), "0");
}

TEST_F(ApiHistory, ActionsRefuseABodyThatNamesNoRowsAndChangeNothing) {
  const int64_t id = AddPhoto("x.jpg", test::MakeJpeg(40, 8));
  UploadVexilo(client());
  // In order: no object, neither items nor query, items that is no list, an unknown kind, a
  // negative id, an unknown source, a range that ends before it starts, and a search text that is
  // a number.
  const json bad[] = {json("text"), json::object(), json{{"items", "all"}},
                      json{{"items", {{{"kind", "file"}, {"id", id}}}}}, json{{"items", {{{"kind", "image"}, {"id", -1}}}}},
                      json{{"query", {{"source", "disk"}}}}, json{{"query", {{"from", "2026-12-02"}, {"to", "2026-12-01"}}}},
                      json{{"query", {{"q", 5}}}}};
  for (const json& body : bad) {
    SCOPED_TRACE(body.dump());
    // Eight bodies through three handlers make 24 refusals, each reported as code 500 in the
    // envelope.
    for (auto handler : {HistoryForget, HistoryDelete, HistoryExport}) EXPECT_EQ(Post(handler, body)["code"], 500);
  }
  // Here items comes as a form field and json_body stays unset, which must not pass for a
  // selection.
  HttpRequest not_json = test::PostRequest("/api/history/forget", {{"items", "1"}});
  EXPECT_EQ(test::EnvelopeOf(HistoryForget(client(), not_json))["code"], 500);
  // The row has been through every refused call, deletions included, and is still uploaded.
  EXPECT_EQ(Column(id, "state"), "2");
}

TEST_F(ApiHistory, ExportWritesTheLinksAsTheTaskExportDoes) {
  // A name starting with "=" would be read as a formula by a spreadsheet. The CSV must put an
  // apostrophe before it, and the Markdown link must not.
  const int64_t id = AddPhoto("=sum.jpg", test::MakeJpeg(50, 8));
  UploadVexilo(client());
  const std::string url = Column(id, "url");
  HttpRequest request = test::PostRequest("/api/history/export", {});
  // An empty query object sets no condition, so it selects every row.
  request.json_body = json{{"query", json::object()}, {"format", "markdown"}}.dump();
  HttpResponse links = HistoryExport(client(), request);
  EXPECT_EQ(WholeBody(links), "![=sum](" + url + ")\n");
  request.json_body = json{{"items", {{{"kind", "image"}, {"id", id}}}}, {"format", "csv"}}.dump();
  HttpResponse csv = HistoryExport(client(), request);
  EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
  const std::string body = WholeBody(csv);
  // rfind with position 0 tests for a prefix. The three leading bytes are the UTF-8 byte order
  // mark, by which spreadsheet programs recognise the encoding.
  EXPECT_EQ(body.rfind("\xEF\xBB\xBFkind,id,name,source,origin,url,", 0), 0u);
  EXPECT_NE(body.find("image," + std::to_string(id) + ",'=sum.jpg,folder,"), std::string::npos) << body;
}

}  // namespace
}  // namespace vexilo
