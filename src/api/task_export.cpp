#include "api/task_export.h"

#include "api/link_formats.h"
#include "base/error_log.h"
#include "model/config.h"
#include "model/image_rows.h"
#include "model/task.h"

namespace vexilo {
namespace {

const char* StateLabel(int64_t state) {
  switch (state) {
    case 0: return "等待上传";
    case 1: return "上传失败";
    case 2: return "已上传";
  }
  return "未知";
}

// The user's own template for the custom format; other formats need none.
std::string TemplateFor(LinkFormat format) {
  if (format != LinkFormat::kCustom) return {};
  std::string custom_template = Config().GetString(kLinkTemplateKey);
  return custom_template.empty() ? kDefaultLinkTemplate : custom_template;
}

// A row's link as the user copies it; a row without an address has none.
std::string LinkOf(const DataTable& row, LinkFormat format, const std::string& custom_template) {
  if (row.Link.URL.empty()) return {};
  return FormatLink(format, row.Link.URL, SplitFileName(row.FullPath), custom_template);
}

nlohmann::json ImageRow(const DataTable& row, LinkFormat format, const std::string& custom_template) {
  return nlohmann::json{{"id", row.ID},
                        {"name", SplitFileName(row.FullPath).name},
                        {"relative_path", row.Link.RelativePath},
                        {"url", row.Link.URL},
                        {"thumbnail_url", row.Link.ThumbnailURL},
                        {"image_width", row.Link.ImageWidth},
                        {"image_height", row.Link.ImageHeight},
                        {"size", row.Size},
                        {"state", row.State},
                        {"updated_at", row.UpdatedAt},
                        {"link", LinkOf(row, format, custom_template)}};
}

std::string CsvOf(const std::vector<DataTable>& rows) {
  std::string out = "id,name,state,url,thumbnail_url,width,height,size\r\n";
  for (const DataTable& row : rows) {
    out += std::to_string(row.ID) + "," + CsvField(SplitFileName(row.FullPath).name) + "," +
           StateLabel(row.State) + "," + CsvField(row.Link.URL) + "," + CsvField(row.Link.ThumbnailURL) + "," +
           std::to_string(row.Link.ImageWidth) + "," + std::to_string(row.Link.ImageHeight) + "," +
           std::to_string(row.Size) + "\r\n";
  }
  return out;
}

std::string LinesOf(const std::vector<DataTable>& rows, LinkFormat format) {
  const std::string custom_template = TemplateFor(format);
  std::string out;
  for (const DataTable& row : rows) {
    out += LinkOf(row, format, custom_template);
    out += "\n";
  }
  return out;
}

}  // namespace

HttpResponse TaskImages(const HttpRequest& request) {
  // Each row carries its link in the format asked for, so the page copies what the export
  // writes; the CSV is a file's format, not a link's.
  std::optional<LinkFormat> format =
      request.HasQuery("format") ? ParseLinkFormat(request.Query("format")) : LinkFormat::kUrl;
  if (!format || *format == LinkFormat::kCsv) return Envelope(500, "不支持的导出格式！");
  int64_t page = request.HasQuery("page") ? ParseIntOrZero(request.Query("page")) : 1;
  auto fetched = FetchTaskImages(ParseIntOrZero(request.Query("task_id")), page);
  if (fetched.error) {
    WriteLog("数据查询失败:" + fetched.error.message());
    return Envelope(500, "数据查询失败！");
  }
  nlohmann::json rows = nlohmann::json::array();
  const std::string custom_template = TemplateFor(*format);
  for (const DataTable& row : fetched.value.rows) rows.push_back(ImageRow(row, *format, custom_template));
  return EnvelopeWithCount(200, "success", rows, fetched.value.count);
}

HttpResponse TaskExport(const HttpRequest& request) {
  std::optional<LinkFormat> format = ParseLinkFormat(request.Query("format"));
  if (!format) return Envelope(500, "不支持的导出格式！");
  auto task = FindTaskById(ParseIntOrZero(request.Query("task_id")));
  if (task.error) {
    WriteLog("数据查询失败:" + task.error.message());
    return Envelope(500, "数据查询失败！");
  }
  if (task.value.ID == 0) return Envelope(500, "任务不存在！");

  const bool csv = *format == LinkFormat::kCsv;
  auto rows = FindDataByTask(task.value.ID, /*uploaded_only=*/!csv);
  if (rows.error) {
    WriteLog("数据查询失败:" + rows.error.message());
    return Envelope(500, "数据查询失败！");
  }
  HttpResponse response;
  response.content_type = csv ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8";
  response.body = csv ? CsvOf(rows.value) : LinesOf(rows.value, *format);
  response.headers.emplace_back("Content-Disposition",
                                AttachmentDisposition(ExportFileName(task.value.Path, *format)));
  return response;
}

}  // namespace vexilo
