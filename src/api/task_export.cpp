#include "api/task_export.h"

#include <memory>
#include <stdexcept>

#include "pipeline/client.h"
#include "api/link_formats.h"
#include "base/error_log.h"
#include "base/log_labels.h"
#include "base/messages.h"
#include "model/image_rows.h"
#include "model/task.h"

namespace vexilo {
namespace {

// A row's link as the user copies it; a row without an address has none.
std::string LinkOf(const DataTable& row, LinkFormat format, const std::string& custom_template) {
  if (row.Link.URL.empty()) return {};
  return FormatLink(format, row.Link.URL, ImageNamesOf(row.FullPath, row.LinkName).link, custom_template);
}

nlohmann::json ImageRow(const DataTable& row, LinkFormat format, const std::string& custom_template) {
  return nlohmann::json{{"id", row.ID},
                        {"name", ImageNamesOf(row.FullPath, row.LinkName).shown},
                        {"relative_path", row.Link.RelativePath},
                        {"url", row.Link.URL},
                        {"thumbnail_url", row.Link.ThumbnailURL},
                        {"image_width", row.Link.ImageWidth},
                        {"image_height", row.Link.ImageHeight},
                        {"size", row.Size},
                        {"state", row.State},
                        {"attempts", row.Attempts},
                        {"updated_at", row.UpdatedAt},
                        {"link", LinkOf(row, format, custom_template)}};
}

// A CSV line of the row: its state in words, cells that could run as formulas made text.
std::string CsvLine(const DataTable& row) {
  return std::to_string(row.ID) + "," + CsvField(ImageNamesOf(row.FullPath, row.LinkName).shown) + "," +
         ExportStateName(row.State) + "," + CsvField(row.Link.URL) + "," + CsvField(row.Link.ThumbnailURL) + "," +
         std::to_string(row.Link.ImageWidth) + "," + std::to_string(row.Link.ImageHeight) + "," +
         std::to_string(row.Size) + "\r\n";
}

// The export is read and written a slice of rows at a time: a task of 200,000 rows would
// otherwise sit in memory whole, as rows and as text, once per export in progress.
constexpr int64_t kExportSliceRows = 1000;

// The export's body after its first line, one slice of rows a piece.
std::function<bool(std::string&)> ExportPieces(Client& client, int64_t task_id, LinkFormat format) {
  struct State {
    int64_t after_id = 0;
    std::string custom_template;
  };
  auto state = std::make_shared<State>();
  state->custom_template = LinkTemplateFor(client.config(), format);
  return [client = &client, state, task_id, format](std::string& piece) {
    const bool csv = format == LinkFormat::kCsv;
    auto rows = FindDataByTask(client->database(), task_id, /*uploaded_only=*/!csv, state->after_id, kExportSliceRows);
    if (rows.error) {
      // The answer has begun: it can only end short, which the download shows as failed.
      WriteLog(kLogQueryFailed + rows.error.message());
      throw std::runtime_error("export: " + rows.error.message());
    }
    for (const DataTable& row : rows.value) {
      piece += csv ? CsvLine(row) : LinkOf(row, format, state->custom_template) + "\n";
      state->after_id = row.ID;
    }
    return static_cast<int64_t>(rows.value.size()) == kExportSliceRows;
  };
}

}  // namespace

HttpResponse TaskImages(Client& client, const HttpRequest& request) {
  // Each row carries its link in the format asked for, so the page copies what the export
  // writes; the CSV is a file's format, not a link's.
  std::optional<LinkFormat> format =
      request.HasQuery("format") ? ParseLinkFormat(request.Query("format")) : LinkFormat::kUrl;
  if (!format || *format == LinkFormat::kCsv) return Envelope(500, Text(Msg::kBadExportFormat, request.language()));
  int64_t page = request.HasQuery("page") ? ParseIntOrZero(request.Query("page")) : 1;
  auto fetched = FetchTaskImages(client.database(), ParseIntOrZero(request.Query("task_id")), page);
  if (fetched.error) {
    WriteLog(kLogQueryFailed + fetched.error.message());
    return Envelope(500, Text(Msg::kQueryFailed, request.language()));
  }
  nlohmann::json rows = nlohmann::json::array();
  const std::string custom_template = LinkTemplateFor(client.config(), *format);
  for (const DataTable& row : fetched.value.rows) rows.push_back(ImageRow(row, *format, custom_template));
  return EnvelopeWithCount(200, "success", rows, fetched.value.count);
}

HttpResponse TaskExport(Client& client, const HttpRequest& request) {
  std::optional<LinkFormat> format = ParseLinkFormat(request.Query("format"));
  if (!format) return Envelope(500, Text(Msg::kBadExportFormat, request.language()));
  auto task = FindTaskById(client.database(), ParseIntOrZero(request.Query("task_id")));
  if (task.error) {
    WriteLog(kLogQueryFailed + task.error.message());
    return Envelope(500, Text(Msg::kQueryFailed, request.language()));
  }
  if (task.value.ID == 0) return Envelope(500, Text(Msg::kNoSuchTask, request.language()));

  const bool csv = *format == LinkFormat::kCsv;
  HttpResponse response;
  response.content_type = csv ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8";
  // The byte-order mark tells spreadsheets the file is UTF-8, so the state labels read right.
  if (csv) response.body = "\xEF\xBB\xBFid,name,state,url,thumbnail_url,width,height,size\r\n";
  // The first slice is read here, so that a database that fails at once still gets its answer.
  auto pieces = ExportPieces(client, task.value.ID, *format);
  std::string first;
  bool more = false;
  try {
    more = pieces(first);
  } catch (const std::exception&) {
    return Envelope(500, Text(Msg::kQueryFailed, request.language()));
  }
  response.body += first;
  if (more) response.next_piece = std::move(pieces);
  response.headers.emplace_back("Content-Disposition",
                                AttachmentDisposition(ExportFileName(task.value.Path, *format)));
  return response;
}

}  // namespace vexilo
