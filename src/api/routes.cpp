/*
 * Ties each API method and path to its handler in one table. The server registers its handlers
 * from this table, and looks each request up in it before reading the body, so a pair not listed
 * here is answered 404 unless it asks for an interface file.
 */
#include "api/routes.h"

#include "api/history_handlers.h"
#include "api/scan_handler.h"
#include "api/setting_handlers.h"
#include "api/task_export.h"
#include "api/task_handlers.h"
#include "api/test_handler.h"
#include "api/upload_handlers.h"
#include "api/url_handlers.h"

namespace vexilo {

const std::vector<Route>& Routes() {
  // Built on the first call and const from then on, so the pointers FindRoute hands out stay
  // valid. A row without a fourth value leaves files null and keeps the small body cap.
  static const std::vector<Route> routes = {
      {"GET", "/api/task/list", TaskList},
      {"GET", "/api/task/progress", TaskProgress},
      {"GET", "/api/task/retry", TaskRetry},
      {"GET", "/api/task/delete", TaskDelete},
      {"GET", "/api/test", Test},
      {"POST", "/api/scan", ScanFiles},
      {"GET", "/api/task/optimizedtask", OptimizedTask},
      {"POST", "/api/addurl", AddURL},
      {"GET", "/api/url/list", GetURLS},
      {"GET", "/api/url/reupload", ReUploadImg},
      {"GET", "/api/get/config", ReadConf},
      {"POST", "/api/set/config", SaveConf},
      {"POST", "/api/setConf", SetConf},
      {"GET", "/api/getConf", GetConf},
      {"GET", "/api/retry/url", ReUploadDay},
      {"GET", "/api/task/images", TaskImages},
      {"GET", "/api/task/export", TaskExport},
      {"POST", "/api/task/watch", TaskWatch},
      {"POST", "/api/upload", UploadImages, &kUploadIntake},
      {"GET", "/api/history", HistoryList},
      {"POST", "/api/history/forget", HistoryForget},
      {"POST", "/api/history/delete", HistoryDelete},
      {"POST", "/api/history/export", HistoryExport},
  };
  return routes;
}

const Route* FindRoute(const std::string& method, const std::string& path) {
  for (const Route& route : Routes()) {
    // Both must match exactly: HEAD on "/api/test" gives null, although GET is listed.
    if (method == route.method && path == route.path) return &route;
  }
  return nullptr;
}

}  // namespace vexilo
