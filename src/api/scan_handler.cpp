/*
 * Passes the form's folder path to ScanFolder and turns the outcome into an envelope: 200 with the
 * task, or -1000 with a message in the request's language.
 */
#include "api/scan_handler.h"

#include "base/messages.h"
#include "pipeline/scan.h"
#include "pipeline/client.h"

namespace vexilo {

HttpResponse ScanFiles(Client& client, const HttpRequest& request) {
  ScanResult result = ScanFolder(client, request.Form("full_path"));
  switch (result.outcome) {
    case ScanOutcome::kSuccess:
      return Envelope(200, "success", result.task);
    case ScanOutcome::kMissing:
      return Envelope(-1000, Text(Msg::kFolderMissing, request.language()));
    case ScanOutcome::kDuplicate:
      return Envelope(-1000, Text(Msg::kFolderAlreadyTask, request.language()));
    case ScanOutcome::kCountFailed:
    case ScanOutcome::kListFailed:
    case ScanOutcome::kInsertFailed:
      return Envelope(-1000, Text(Msg::kScanFailed, request.language()));
  }
  // Reached only by an outcome without a case above; it then reads as a failed scan.
  return Envelope(-1000, Text(Msg::kScanFailed, request.language()));
}

}  // namespace vexilo
