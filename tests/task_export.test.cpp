/*
 * Checks the two answers made from a task's image rows: a JSON page of rows, and a download of
 * links as text or of all rows as CSV. Most tests insert tasks and rows through the model, build a
 * request by hand, call the handler directly and compare its body and headers to the byte. The
 * route tests use a server harness instead, for guards and chunked sending. Rows are waiting (0),
 * failed (1) or uploaded (2); link formats list the uploaded ones, CSV lists them all. The custom
 * format reads its template from the client's config, so a test that needs its own template loads
 * it before exporting.
 */
#include "api/task_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/link_formats.h"
#include "base/error_log.h"
#include "model/config.h"
#include "model/image_rows.h"
#include "model/task.h"
#include "support/api_client.h"
#include "support/sandbox.h"
#include "support/test_database.h"

namespace vexilo {
namespace {

using nlohmann::json;

// Builds the request in memory, so a handler can be called with no server in between.
HttpRequest Get(std::multimap<std::string, std::string> query) {
  HttpRequest request;
  request.method = "GET";
  request.query = std::move(query);
  return request;
}

// With exceptions turned off, text that is not JSON gives a discarded value instead of a parse
// error thrown out of the test.
json Body(const HttpResponse& response) { return json::parse(response.body, nullptr, false); }

// Database, config and log folder are new for each test, so ids and templates do not carry over
// from one to the next.
class TaskExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogPath((files_ / "vexilo.log").string());
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with a config that failed to load.
    ASSERT_FALSE(db_.client().config().LoadString(""));
  }

  int64_t AddTask(const std::string& path) {
    auto task = TaskInsertNew(db_.db(), {0, path, 0, 0, 0, 0});
    EXPECT_FALSE(task.error);
    return task.value.ID;
  }

  int64_t AddRow(int64_t task_id, const std::string& path, int64_t state, const std::string& url = "") {
    DataTable row;
    row.TaskID = task_id;
    row.FullPath = path;
    row.State = state;
    row.Link.URL = url;
    row.Link.ThumbnailURL = url.empty() ? "" : url + "?thumb";
    row.Link.ImageWidth = state == 2 ? 640 : 0;
    row.Link.ImageHeight = state == 2 ? 480 : 0;
    row.Size = 1234;
    auto inserted = DataInsert(db_.db(), row);
    EXPECT_FALSE(inserted.error);
    return inserted.value;
  }

  test::TestDatabase db_;
  test::Sandbox files_;
};

TEST_F(TaskExportTest, ImagesPageTwentyRowsOldestFirstWithTheTaskCount) {
  const int64_t task = AddTask("/photos/trip");
  const int64_t other = AddTask("/photos/other");
  std::vector<int64_t> ids;
  // The 45 rows fill two pages of twenty and leave five for page 3. The states take turns, so
  // paging must not depend on the state, and the row of the other task must not be counted.
  for (int i = 0; i < 45; ++i) ids.push_back(AddRow(task, "/photos/trip/" + std::to_string(i) + ".jpg", i % 3));
  AddRow(other, "/photos/other/x.jpg", 0);

  struct Case {
    std::string page;
    size_t rows;
    int64_t first_id;
  };
  // Pages beyond the rows are empty, also where the page's offset would overflow.
  const std::vector<Case> cases = {{"1", 20, ids[0]}, {"2", 20, ids[20]}, {"3", 5, ids[40]},
                                   {"4", 0, 0},       {"461168601842738792", 0, 0},
                                   {"9223372036854775806", 0, 0}, {"9223372036854775807", 0, 0}};
  // The offset is (page - 1) * 20. Page 461168601842738792 is the first for which that leaves the
  // signed 64-bit range: 461168601842738791 * 20 = 9223372036854775820, which is 13 above the
  // largest value.
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + c.page);
    json body = Body(TaskImages(db_.client(), Get({{"task_id", std::to_string(task)}, {"page", c.page}})));
    ASSERT_EQ(body["code"], 200);
    // The count covers the whole task, not the page, so it stays 45 on pages past the end.
    EXPECT_EQ(body["count"], 45);
    ASSERT_EQ(body["data"].size(), c.rows);
    // Indexing an empty JSON array that is not const would add a null element, so the first row is
    // looked at only where one is expected.
    if (c.rows > 0) {
      EXPECT_EQ(body["data"][0]["id"], c.first_id);
    }
  }

  // Without a page the first one is returned. Index 2 is the row made with i = 2, whose state is 2
  // % 3 = 2.
  json row = Body(TaskImages(db_.client(), Get({{"task_id", std::to_string(task)}})))["data"][2];
  EXPECT_EQ(row["name"], "2.jpg");
  EXPECT_EQ(row["state"], 2);
  EXPECT_EQ(row["size"], 1234);
  for (const char* key : {"id", "relative_path", "url", "thumbnail_url", "image_width", "image_height", "updated_at"}) {
    EXPECT_TRUE(row.contains(key)) << key;
  }
}

TEST_F(TaskExportTest, ImagesOfAMissingTaskAreEmptyAndAPageBelowOneFails) {
  AddRow(AddTask("/p"), "/p/a.jpg", 0);
  // A task id that is absent, not a number or unknown gives an empty list with code 200, not an
  // error.
  for (auto query : std::vector<std::multimap<std::string, std::string>>{{}, {{"task_id", "abc"}}, {{"task_id", "999"}}}) {
    json body = Body(TaskImages(db_.client(), Get(query)));
    EXPECT_EQ(body["code"], 200);
    EXPECT_EQ(body["count"], 0);
    EXPECT_EQ(body["data"], json::array());
  }
  // Task 1 exists here, so it is the page alone that makes these requests fail.
  for (const char* page : {"0", "-1", "x"}) {
    json body = Body(TaskImages(db_.client(), Get({{"task_id", "1"}, {"page", page}})));
    EXPECT_EQ(body["code"], 500) << page;
    EXPECT_EQ(body["msg"], "数据查询失败！");
  }
}

TEST_F(TaskExportTest, ExportWritesTheUploadedLinksInEachFormat) {
  // The trailing slash and the non-ASCII folder name both matter for the download's file name,
  // which is built from the last element of this path.
  const int64_t task = AddTask("/home/u/相册/");
  AddRow(task, "/home/u/相册/a&b \"x\".jpg", 2, "http://h/i/1.jpg");
  AddRow(task, "/home/u/相册/pending.jpg", 0);
  AddRow(task, "/home/u/相册/failed.png", 1);
  AddRow(task, "/home/u/相册/[c].png", 2, "http://h/i/(2).png");
  // $name is the file name without its extension. $urlx is not a placeholder of its own: it is
  // read as $url followed by an x, hence "1.jpgx" in the custom lines below.
  ASSERT_FALSE(db_.client().config().LoadString("[links]\ntemplate = \"$name.$ext <$url> $urlx\"\n"));

  struct Case {
    const char* format;
    std::string body;
    std::string file_name;
  };
  // Each format escapes what would break its own syntax. Markdown puts backslashes before brackets
  // in the name and percent-encodes parentheses in the link, HTML replaces & and quotes in the alt
  // text, while url, bbcode and custom take the text as it is.
  const std::vector<Case> cases = {
      {"url", "http://h/i/1.jpg\nhttp://h/i/(2).png\n", "url.txt"},
      {"markdown", "![a&b \"x\"](http://h/i/1.jpg)\n![\\[c\\]](http://h/i/%282%29.png)\n", "markdown.md"},
      {"html",
       "<img src=\"http://h/i/1.jpg\" alt=\"a&amp;b &quot;x&quot;\">\n<img src=\"http://h/i/(2).png\" alt=\"[c]\">\n",
       "html.html"},
      {"bbcode", "[img]http://h/i/1.jpg[/img]\n[img]http://h/i/(2).png[/img]\n", "bbcode.txt"},
      {"custom", "a&b \"x\".jpg <http://h/i/1.jpg> http://h/i/1.jpgx\n[c].png <http://h/i/(2).png> http://h/i/(2).pngx\n",
       "custom.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    HttpResponse response = TaskExport(db_.client(), Get({{"task_id", std::to_string(task)}, {"format", c.format}}));
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, c.body);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Disposition");
    // The folder name's two characters are six bytes in UTF-8. The plain filename carries one
    // underscore for each byte, and filename* carries the same bytes percent-encoded, for clients
    // that can read it.
    const std::string utf8_name = "%E7%9B%B8%E5%86%8C-" + c.file_name;
    EXPECT_EQ(response.headers[0].second,
              "attachment; filename=\"______-" + c.file_name + "\"; filename*=UTF-8''" + utf8_name);
  }
}

// The drawer copies a row's link from the rows of a page and all links from the export: one
// formatter behind both, so awkward names come out the same either way.
TEST_F(TaskExportTest, ARowsLinkIsTheExportsLineInEveryFormat) {
  const int64_t task = AddTask("/home/u/pics");
  // Names with brackets, quotes, markup, spaces, non-ASCII letters and even the template's own
  // placeholders, the characters that two separate formatters would be most likely to treat
  // differently.
  for (const char* name : {"a]b (1).jpg", "it's \"q\".png", "x<y>&z.png", "$url-$name.png", "照片 1.png", "[c].png"}) {
    AddRow(task, std::string("/home/u/pics/") + name, 2, std::string("http://h/i/") + name);
  }
  AddRow(task, "/home/u/pics/waiting.png", 0);
  ASSERT_FALSE(db_.client().config().LoadString("[links]\ntemplate = \"<$name|$ext|$url>\"\n"));
  for (const char* format : {"url", "markdown", "html", "bbcode", "custom"}) {
    SCOPED_TRACE(format);
    const std::string exported =
        TaskExport(db_.client(), Get({{"task_id", std::to_string(task)}, {"format", format}})).body;
    // Seven rows fit on one page of twenty, so this single page holds all that the export holds.
    json page = Body(TaskImages(db_.client(), Get({{"task_id", std::to_string(task)}, {"format", format}})));
    ASSERT_EQ(page["code"], 200) << page.dump();
    // Joining the page's links in row order and comparing the whole text checks the order as well
    // as the single links.
    std::string copied;
    for (const json& row : page["data"]) {
      if (row["state"] == 2) {
        copied += row["link"].get<std::string>() + "\n";
      } else {
        // A row that is not uploaded has an empty link on the page and no line at all in the
        // export.
        EXPECT_EQ(row["link"], "");
      }
    }
    EXPECT_EQ(copied, exported);
  }
  // Without a format the link is the plain URL, with nothing escaped.
  EXPECT_EQ(Body(TaskImages(db_.client(), Get({{"task_id", std::to_string(task)}})))["data"][0]["link"],
            "http://h/i/a]b (1).jpg");
  // The export knows csv, but a page refuses it with the same message as a format that does not
  // exist.
  for (const char* format : {"pdf", "csv", ""}) {
    json refused = Body(TaskImages(db_.client(), Get({{"task_id", std::to_string(task)}, {"format", format}})));
    EXPECT_EQ(refused["code"], 500) << format;
    EXPECT_EQ(refused["msg"], "不支持的导出格式！");
  }
}

TEST_F(TaskExportTest, CsvListsEveryRowWithItsStateQuotedWhereNeeded) {
  const int64_t task = AddTask("/p/shots");
  const int64_t a = AddRow(task, "/p/shots/a,\"b\".jpg", 2, "http://h/i/1.jpg");
  const int64_t b = AddRow(task, "/p/shots/b.jpg", 1);
  const int64_t c = AddRow(task, "/p/shots/c.jpg", 0);
  HttpResponse response = TaskExport(db_.client(), Get({{"task_id", std::to_string(task)}, {"format", "csv"}}));
  EXPECT_EQ(response.content_type, "text/csv; charset=utf-8");
  // The body starts with the UTF-8 byte order mark, by which spreadsheets recognise the encoding,
  // and lines end in CRLF. A cell with a comma or a quote is quoted and its quotes are doubled. In
  // this literal \xBF ends at the "i" because that is no hex digit; a first column starting with a
  // to f would be swallowed by the escape.
  EXPECT_EQ(response.body, "\xEF\xBB\xBFid,name,state,url,thumbnail_url,width,height,size\r\n" + std::to_string(a) +
                               ",\"a,\"\"b\"\".jpg\",已上传,http://h/i/1.jpg,http://h/i/1.jpg?thumb,640,480,1234\r\n" +
                               std::to_string(b) + ",b.jpg,上传失败,,,0,0,1234\r\n" + std::to_string(c) +
                               ",c.jpg,等待上传,,,0,0,1234\r\n");
  // An ASCII folder name comes out the same in both forms.
  EXPECT_EQ(response.headers.at(0).second,
            "attachment; filename=\"shots-csv.csv\"; filename*=UTF-8''shots-csv.csv");
}

// A cell that a spreadsheet would run as a formula is written as text, whether the file's name
// or the host's link starts like one.
TEST_F(TaskExportTest, CsvCellsThatLookLikeFormulasAreWrittenAsText) {
  const int64_t task = AddTask("/p/shots");
  // A leading =, +, -, @ or tab gets an apostrophe before it. That happens before the quoting, so
  // in the first case the apostrophe stands inside the quotes. The last case has its = in the
  // middle and is left alone.
  struct Case {
    std::string name;
    std::string url;
    std::string cells;  // name, state, url as written
  } cases[] = {
      {"=HYPERLINK(\"x\",\"click\").jpg", "http://h/1.jpg",
       "\"'=HYPERLINK(\"\"x\"\",\"\"click\"\").jpg\",已上传,http://h/1.jpg"},
      {"+SUM(1+1).jpg", "http://h/2.jpg", "'+SUM(1+1).jpg,已上传,http://h/2.jpg"},
      {"@cmd.jpg", "http://h/3.jpg", "'@cmd.jpg,已上传,http://h/3.jpg"},
      {"-2+3.jpg", "-1+1", "'-2+3.jpg,已上传,'-1+1"},
      {"\tx.jpg", "=1+1", "'\tx.jpg,已上传,'=1+1"},
      {"a=b.jpg", "http://h/6.jpg", "a=b.jpg,已上传,http://h/6.jpg"},
  };
  for (const Case& c : cases) AddRow(task, "/p/shots/" + c.name, 2, c.url);
  const std::string body = TaskExport(db_.client(), Get({{"task_id", std::to_string(task)}, {"format", "csv"}})).body;
  for (const Case& c : cases) {
    // The comma in front ends the id and the one behind ends the url, so the cells must match in
    // full and not just as part of a longer cell.
    EXPECT_NE(body.find("," + c.cells + ","), std::string::npos) << c.name << "\n" << body;
  }
}

TEST_F(TaskExportTest, UnknownFormatOrTaskIsRefusedWithAClearMessage) {
  const int64_t task = AddTask("/p");
  struct Case {
    std::multimap<std::string, std::string> query;
    const char* msg;
  };
  // A missing format is refused like an unknown one, and a missing task id like an unknown task.
  const std::vector<Case> cases = {
      {{{"task_id", std::to_string(task)}, {"format", "pdf"}}, "不支持的导出格式！"},
      {{{"task_id", std::to_string(task)}}, "不支持的导出格式！"},
      {{{"task_id", "999"}, {"format", "url"}}, "任务不存在！"},
      {{{"format", "csv"}}, "任务不存在！"},
  };
  for (const Case& c : cases) {
    json body = Body(TaskExport(db_.client(), Get(c.query)));
    EXPECT_EQ(body["code"], 500);
    EXPECT_EQ(body["msg"], c.msg);
  }
  // A task without uploaded rows exports an empty list, not an error.
  EXPECT_EQ(TaskExport(db_.client(), Get({{"task_id", std::to_string(task)}, {"format", "url"}})).body, "");
}

TEST_F(TaskExportTest, TheCustomTemplateDefaultsToMarkdown) {
  const int64_t task = AddTask("/p");
  AddRow(task, "/p/sun.jpg", 2, "http://h/sun.jpg");
  // With no template loaded, custom gives a Markdown image whose text is the name without
  // extension, here "sun".
  EXPECT_EQ(TaskExport(db_.client(), Get({{"task_id", std::to_string(task)}, {"format", "custom"}})).body,
            "![sun](http://h/sun.jpg)\n");
}

// A backslash is an ordinary character of a file name here, in a link's name as in an export's.
TEST(LinkFormats, FileNamesSplitAtTheLastDotOfTheLastElement) {
  struct Case {
    const char* path;
    const char* name;
    const char* stem;
    const char* ext;
  };
  // In "b.c.jpg" just the last dot splits, so the stem keeps the first one. A dot that starts the
  // name begins no extension, so ".hidden" is all stem.
  for (const Case& c : std::vector<Case>{{"/a/b.c.jpg", "b.c.jpg", "b.c", "jpg"},
                                         {"/a/.hidden", ".hidden", ".hidden", ""},
                                         {"noext", "noext", "noext", ""},
                                         {"/a/back\\slash.png", "back\\slash.png", "back\\slash", "png"}}) {
    FileName file = SplitFileName(c.path);
    EXPECT_EQ(file.name, c.name) << c.path;
    EXPECT_EQ(file.stem, c.stem) << c.path;
    EXPECT_EQ(file.ext, c.ext) << c.path;
  }
  // The trailing slash is ignored and the backslash stays part of the name. The root folder has no
  // last element, so "task" takes its place.
  EXPECT_EQ(ExportFileName("/p/a\\b/", LinkFormat::kMarkdown), "a\\b-markdown.md");
  EXPECT_EQ(ExportFileName("/", LinkFormat::kMarkdown), "task-markdown.md");
}

// The routes sit behind the same guards as every other route.
TEST(TaskExportRoutes, AreGuardedLikeEveryRoute) {
  test::ApiHarness api;
  // This test adds no task and still expects status 200: a refusal is told by the code in the JSON
  // body, not by the HTTP status. The bad headers are sent one at a time, so each has to be enough
  // for a 403 by itself.
  for (const char* target : {"/api/task/images?task_id=1", "/api/task/export?task_id=1&format=url"}) {
    EXPECT_EQ(api.Get(target).status, 200) << target;
    EXPECT_EQ(api.Get(target, {"Host: evil.example:11280"}).status, 403) << target;
    EXPECT_EQ(api.Get(target, {"Origin: http://evil.example"}).status, 403) << target;
    EXPECT_EQ(api.Get(target, {"Sec-Fetch-Site: cross-site"}).status, 403) << target;
  }
}

// A task of 200,000 rows is read and written a slice at a time: no piece of the body holds
// more than a slice of rows, and the answer goes out chunked, whole.
TEST(TaskExportRoutes, ALargeExportIsWrittenInSlices) {
  test::ApiHarness api;
  auto task = TaskInsertNew(api.client().database(), {0, "/p/big", 0, 0, 0, 0});
  ASSERT_FALSE(task.error);
  constexpr int kRows = 200000;
  std::vector<DataTable> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    rows[i].TaskID = task.value.ID;
    rows[i].FullPath = "/p/big/IMG_" + std::to_string(i) + ".jpg";
    // Even rows are uploaded and odd ones failed, so the url export has half as many lines as
    // there are rows.
    rows[i].State = i % 2 == 0 ? 2 : 1;
    if (rows[i].State == 2) rows[i].Link.URL = "http://h/i/" + std::to_string(i) + ".jpg";
  }
  ASSERT_FALSE(DataInsertBatch(api.client().database(), rows).error);
  rows.clear();

  // Counting the line feed alone works for CRLF and LF formats, and also when a line is split
  // between two pieces.
  auto count_lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  for (const char* format : {"csv", "url"}) {
    SCOPED_TRACE(format);
    HttpResponse response =
        TaskExport(api.client(), Get({{"task_id", std::to_string(task.value.ID)}, {"format", format}}));
    ASSERT_TRUE(response.next_piece);
    // The first part of the answer is already in the body, so its size and lines count along with
    // those of the pieces.
    size_t largest = response.body.size();
    int64_t lines = count_lines(response.body);
    std::string piece;
    for (bool more = true; more;) {
      piece.clear();
      // The call that returns false may still have written text, so the piece is measured before
      // the loop condition is looked at. It is cleared before each call so that its size is that
      // of one piece.
      more = response.next_piece(piece);
      largest = std::max(largest, piece.size());
      lines += count_lines(piece);
    }
    // 256u << 10 is 262144 bytes, far less than the whole list of 200,000 rows.
    EXPECT_LT(largest, 256u << 10);
    // CSV has a header line on top of its rows; url has one line for each uploaded row, 100,000 in
    // all.
    EXPECT_EQ(lines, std::string(format) == "csv" ? kRows + 1 : kRows / 2);
  }

  // The same export through the server, to see that the pieces arrive joined and complete.
  test::ApiAnswer answer = api.Get("/api/task/export?task_id=" + std::to_string(task.value.ID) + "&format=csv");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(answer.body.rfind("\xEF\xBB\xBFid,name,state", 0), 0u);
  EXPECT_EQ(count_lines(answer.body), kRows + 1);
  // The last row, i = 199999, has id 200000 and an odd number, so it is a failed one without
  // links. The line breaks on both sides make sure that the whole line matches.
  EXPECT_NE(answer.body.find("\r\n200000,IMG_199999.jpg,上传失败,,,0,0,0\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vexilo
