#pragma once

#include "api/http_message.h"

namespace vexilo {

class Client;

// GET /api/history?q&from&to&source&cursor&limit&format: one page of the history, newest
// first, with the number of matches (capped) and the next page's cursor ("" at the end).
HttpResponse HistoryList(Client& client, const HttpRequest& request);

// The actions take a JSON body naming their rows: {"items": [{"kind": "image", "id": 12}, ...]}
// or {"query": {"q": ..., "from": ..., "to": ..., "source": ...}}, every match of that list.
// They answer {"done": n, "failed": [{"kind", "id", "reason"}, ...]}.

// POST /api/history/forget: deletes the local records; the images stay on the host.
HttpResponse HistoryForget(Client& client, const HttpRequest& request);
// POST /api/history/delete: asks the host to delete each image through its deletion link, at
// most kParallelDeletions at once, then marks the rows deleted; a failed one keeps its record.
HttpResponse HistoryDelete(Client& client, const HttpRequest& request);
// POST /api/history/export: the rows' links in the body's "format", one per line, or (csv) the
// rows as the task export writes them, as a UTF-8 download.
HttpResponse HistoryExport(Client& client, const HttpRequest& request);

inline constexpr int kParallelDeletions = 4;
// Deletions one request asks of the host; a request waits for them all.
inline constexpr int64_t kMaxDeletionsPerRequest = 1000;

}  // namespace vexilo
