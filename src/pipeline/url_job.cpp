#include "pipeline/url_job.h"

#include <iostream>
#include <utility>

#include "base/messages.h"
#include "base/log_labels.h"
#include "base/error_log.h"
#include "base/limits.h"
#include "base/temp_folder.h"
#include "base/text.h"
#include "net/download.h"
#include "net/upload_answer.h"
#include "pipeline/client.h"
#include "pipeline/upload_job.h"

namespace vexilo {
namespace {

PreparedFile Fetch(Client& client, const std::string& origin_url, const HostSettings& host, std::string* sha256);

// The image is downloaded into a temporary file of ours, removed after the upload; an attempt
// that got no result keeps it for the next. The bytes' hash is taken anew at each download,
// as they are written: what a URL serves may change.
PreparedFile Download(Client& client, const std::string& origin_url, const HostSettings& host, int64_t id) {
  std::string kept = client.url_job().kept.Take(id);
  if (!kept.empty()) return PreparedFile(std::move(kept), /*ours=*/true, Error());
  std::string sha256;
  PreparedFile file = Fetch(client, origin_url, host, &sha256);
  if (!file.error()) NoteHashAndFindTwin(client, RowKind::kUrl, id, sha256, host, file);
  return file;
}

// The failure's log line names the upload address, not the image's URL.
PreparedFile Fetch(Client& client, const std::string& origin_url, const HostSettings& host, std::string* sha256) {
  Result<std::string> folder = TempFolder();
  if (folder.error) {
    WriteLog(UploadLogLine(kLogDownloadFailed, host.api, "temporary folder: " + folder.error.message()));
    return PreparedFile({}, /*ours=*/false, folder.error);
  }
  DownloadRetry retry;
  Result<std::string> download =
      fetchAndSaveImage(origin_url, folder.value, host.proxy, &retry, sha256, client.options().timeouts);
  if (download.error) WriteLog(UploadLogLine(kLogDownloadFailed, host.api, download.error.message()));
  PreparedFile file(std::move(download.value), /*ours=*/true, download.error);
  if (download.error && retry.transient) file.MarkTransient(std::move(retry.retry_after));
  return file;
}

JobState& URLJobOf(Client& client) { return client.url_job(); }

constexpr UploadJobKind kUrlJob{URLJobOf, &kUrlRows, URLUpload, Download, kMaxDownloadBytes};

}  // namespace

void URLUploadVexilo(Client& client) { RunUploadJob(client, kUrlJob); }

void URLUpload(Client& client, const std::string& origin_url, const HostSettings& host, int64_t id) {
  UploadRow(client, kUrlJob, origin_url, host, id);
}

Result<std::string> URLUploadOne(Client& client, const std::string& origin_url, const HostSettings& host, int64_t id) {
  PreparedFile file = Download(client, origin_url, host, id);
  if (file.error()) {
    SaveOutcomeOrLog(client, kUrlRows, id, std::nullopt, origin_url);
    return {{}, file.error()};
  }
  SentUpload sent = SendAndLogUpload(client, host, file, kMaxDownloadBytes);
  switch (sent.outcome) {
    case SentUploadOutcome::kNotSent:
      return {{}, sent.error};
    case SentUploadOutcome::kUnreadable:
    case SentUploadOutcome::kRefused:
      SaveOutcomeOrLog(client, kUrlRows, id, std::nullopt, origin_url);
      std::cout << Text(Msg::kUrlUploadAnswered, ProcessLanguage()) + "\n" << std::flush;
      return {{}, sent.error};
    case SentUploadOutcome::kAnswered:
      break;
  }

  const AnswerEnvelope envelope = ReadAnswerEnvelope(sent.answer);
  if (envelope.code == 200) {
    // An answer that says success but carries no usable image fails the row, and the user
    // must hear so rather than a success.
    if (!ApplyUploadAnswer(client, kUrlRows, sent.answer, id, file.path())) {
      return {std::move(sent.answer), Error("the image host's answer carries no usable image data")};
    }
    RecordUploadedTo(client.database(), RowKind::kUrl, id, HostKeyOf(host.api, host.uid));
    return {std::move(sent.answer), Error()};
  }
  WriteLog(UploadLogLine(kLogUploadFailed, file.path(), ClippedForLog(envelope.msg, kLoggedAnswerBytes)));
  return {std::move(sent.answer), Error(envelope.msg)};
}

}  // namespace vexilo
