#include "api/scan_handler.h"

#include "base/error_log.h"
#include "pipeline/scan.h"
#include "pipeline/upload_schedule.h"

namespace vexilo {

HttpResponse ScanFiles(const HttpRequest& request) {
  ScanResult result = RunScan(request.Form("full_path"));
  switch (result.outcome) {
    case ScanOutcome::kSuccess:
      RowsArePending(RowKind::kImage);
      return Envelope(200, "success", result.task);
    case ScanOutcome::kMissing:
      return Envelope(-1000, "文件夹不存在！");
    case ScanOutcome::kDuplicate:
      return Envelope(-1000, "该文件夹已存在！");
    case ScanOutcome::kCountFailed:
    case ScanOutcome::kListFailed:
    case ScanOutcome::kInsertFailed:
      WriteLog("扫描失败：" + result.error.message());
      return Envelope(-1000, "扫描失败，具体见错误日志！");
  }
  return Envelope(-1000, "扫描失败，具体见错误日志！");
}

}  // namespace vexilo
