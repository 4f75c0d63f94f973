/*
 * Answers the requests on stored URL rows. Adding only stores the rows and tells the client that
 * they are pending, while retrying a single row uploads it before the answer goes out. Adding and
 * listing write the detail of a database error to the log and answer with a general text.
 */
#include "api/url_handlers.h"

#include "base/error_log.h"
#include "base/log_labels.h"
#include "base/messages.h"
#include "pipeline/upload_job.h"
#include "pipeline/client.h"
#include "pipeline/url_job.h"
#include "model/config.h"
#include "model/option.h"
#include "model/urls.h"

namespace vexilo {
namespace {

// An absent key and a value of another type both give an empty string, so the caller's empty()
// test covers both; get on a number would throw.
std::string StringMember(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

HttpResponse AddURL(Client& client, const HttpRequest& request) {
  if (Error error = InsertURLS(client.database(), request.Form("urls"))) {
    WriteLog(kLogAddFailed + error.message());
    return Envelope(500, Text(Msg::kAddFailed, request.language()));
  }
  // Announced only after the insert succeeded, so that the rows are there when the client looks
  // for them.
  client.RowsArePending(RowKind::kUrl);
  return Envelope(200, "success");
}

HttpResponse GetURLS(Client& client, const HttpRequest& request) {
  // A missing page means the first one, whereas a page that is no number reaches FetchUrls as 0.
  int64_t page = request.HasQuery("page") ? ParseIntOrZero(request.Query("page")) : 1;
  auto fetched = FetchUrls(client.database(), page);
  if (fetched.error) {
    WriteLog(kLogQueryFailed + fetched.error.message());
    return Envelope(500, Text(Msg::kQueryFailed, request.language()));
  }
  return EnvelopeWithCount(200, "success", fetched.value.rows, fetched.value.count);
}

HttpResponse ReUploadImg(Client& client, const HttpRequest& request) {
  auto row = FindURLTableById(client.database(), ParseIntOrZero(request.Query("id")));
  if (row.error) return Envelope(500, Text(Msg::kQueryFailed, request.language()));

  // A stored, complete option "api_info" names the host; the settings view never writes it,
  // so without it the retry uses the configuration file's table "api", as the jobs do.
  nlohmann::json settings = nlohmann::json::parse(OptionGet(client.database(), "api_info"), nullptr, false);
  // With exceptions turned off, malformed text parses to a discarded value. That, like an array or
  // a number, becomes an empty object, so the three lookups below find nothing.
  if (!settings.is_object()) settings = nlohmann::json::object();
  HostSettings host{StringMember(settings, "api"), StringMember(settings, "uid"), StringMember(settings, "token"),
                    client.config().GetString("http_proxy")};
  // The settings are replaced as a whole: if just the token is missing, the stored api and uid are
  // dropped too, so values of the two sources never mix.
  if (host.api.empty() || host.uid.empty() || host.token.empty()) host = HostSettingsFromConfig(client.config());
  auto uploaded = URLUploadOne(client, row.value.OriginURL, host, row.value.ID);
  if (uploaded.error) return Envelope(500, Text(Msg::kUploadFailedBecause, request.language()) + uploaded.error.message());
  return Envelope(200, "success");
}

HttpResponse ReUploadDay(Client& client, const HttpRequest& request) {
  if (ResetStateByDate(client.database())) return Envelope(500, Text(Msg::kResetFailed, request.language()));
  return Envelope(200, "success");
}

}  // namespace vexilo
