#pragma once

#include "api/http_message.h"

namespace vexilo {

class Client;

// GET /api/task/images?task_id=N&page=P&format=F: one page of a task's image rows, 20 a page,
// oldest first, with the task's row count beside the data. Each row's "link" is its address in
// the format F (url when absent), formatted as the export formats it.
HttpResponse TaskImages(Client& client, const HttpRequest& request);

// GET /api/task/export?task_id=N&format=F: the links of the task's uploaded rows in id order,
// one per line, or (csv) every row with its state, as a UTF-8 download.
HttpResponse TaskExport(Client& client, const HttpRequest& request);

}  // namespace vexilo
