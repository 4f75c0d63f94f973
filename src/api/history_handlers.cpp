/*
 * Answers the history requests: a page of rows, forgetting rows, deleting them on the host and
 * exporting their links. The actions start with ReadSelection, which turns the JSON body into a
 * list of rows or a filter that ReadQuery checks just as it checks the page's parameters.
 * Forgetting and deleting then walk the rows through ForEachSlice, while the export keeps its own
 * position in a shared state, since its later slices are read after the handler has returned. Bad
 * input is answered with code 500 before any row is read or changed.
 */
#include "api/history_handlers.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "pipeline/client.h"
#include "api/link_formats.h"
#include "base/error_log.h"
#include "base/log_labels.h"
#include "base/messages.h"
#include "base/text.h"
#include "base/time_format.h"
#include "model/history.h"
#include "net/deletion_request.h"

namespace vexilo {
namespace {

constexpr int64_t kDefaultLimit = 60;
// HistoryList takes a limit of at most three digits, so raising this above 999 needs that check
// changed too.
constexpr int64_t kMaxLimit = 200;
// Counted in UTF-8 characters, not bytes, so a text in any script may be equally long.
constexpr size_t kMaxQueryCharacters = 200;
// Rows an action reads and handles at a time.
constexpr int64_t kSliceRows = 1000;

// False for an empty text, a sign or a blank, so a text that passes can go to std::stoi or
// std::stoll without an exception as long as its length is bounded too.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A local date YYYY-MM-DD as the Unix time of its first second, or of its last one; nothing
// when the text is not a date of the calendar (2026-02-30).
std::optional<int64_t> LocalDay(const std::string& text, bool end_of_day) {
  // The length is tested first because the indexing after it relies on ten characters. Months and
  // days need their leading zero: 2026-2-3 is refused.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !AllDigits(text.substr(0, 4)) ||
      !AllDigits(text.substr(5, 2)) || !AllDigits(text.substr(8, 2))) {
    return std::nullopt;
  }
  std::tm day{};
  day.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  day.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  day.tm_mday = std::stoi(text.substr(8, 2));
  // Lets the library decide whether summer time holds on that day.
  day.tm_isdst = -1;
  // mktime rewrites its argument into a real date, so the check runs on a copy: 2026-02-30 comes
  // back as 2 March, its month no longer matches and the text is refused.
  std::tm checked = day;
  if (std::mktime(&checked) == -1 || checked.tm_year != day.tm_year || checked.tm_mon != day.tm_mon ||
      checked.tm_mday != day.tm_mday) {
    return std::nullopt;
  }
  if (!end_of_day) return static_cast<int64_t>(std::mktime(&day));
  // The next day's midnight less a second, whatever the length of this day.
  day.tm_mday += 1;
  return static_cast<int64_t>(std::mktime(&day)) - 1;
}

using Getter = std::function<std::optional<std::string>(const char*)>;

// The list's filter from its parameters; what is wrong with them, or nothing when they are good.
std::optional<Msg> ReadQuery(const Getter& get, HistoryQuery& query) {
  // Fills the query field by field, so after a message is returned it may be half filled and must
  // not be used.
  query.text = get("q").value_or("");
  if (Utf8CharacterCount(query.text) > kMaxQueryCharacters) return Msg::kSearchTooLong;
  // A NUL can get here as %00 in a query string or as an escape in a JSON text.
  if (query.text.find('\0') != std::string::npos) return Msg::kSearchInvalid;
  const std::string from = get("from").value_or("");
  const std::string to = get("to").value_or("");
  if (!from.empty()) {
    auto day = LocalDay(from, false);
    if (!day) return Msg::kDateFormat;
    // A day at or before the start of Unix time becomes 1, because the order check below takes
    // only values above 0 as set dates.
    query.from = std::max<int64_t>(*day, 1);
  }
  if (!to.empty()) {
    auto day = LocalDay(to, true);
    if (!day) return Msg::kDateFormat;
    query.to = std::max<int64_t>(*day, 1);
  }
  // Runs only when both dates are set. The same day in both is fine, since from is its first
  // second and to its last.
  if (query.from > 0 && query.to > 0 && query.from > query.to) return Msg::kDatesReversed;
  query.source = get("source").value_or("");
  if (!query.source.empty() && query.source != kSourceFolder && query.source != kSourceUrl &&
      query.source != kSourceQuick) {
    return Msg::kUnknownSource;
  }
  return std::nullopt;
}

// The getter holds a reference to the request and must not outlive it. It keeps a missing
// parameter apart from an empty one, which FormatParameter depends on.
Getter QueryGetter(const HttpRequest& request) {
  return [&request](const char* key) -> std::optional<std::string> {
    if (!request.HasQuery(key)) return std::nullopt;
    return request.Query(key);
  };
}

// A URL row's name is the last element of its source address's path; an address without one
// (a bare host, a folder) gives the name the host stored it under.
std::string ItemName(const HistoryItem& item) {
  if (item.ref.kind == RowKind::kImage) return ImageNamesOf(item.full_path, item.link_name).shown;
  // The query and fragment go first, as they may hold slashes of their own: /p/cat.png?from=/a/b
  // gives cat.png.
  const std::string address = item.origin_url.substr(0, item.origin_url.find_first_of("?#"));
  const size_t scheme = address.find("://");
  // The search starts behind the scheme's own two slashes; otherwise the host would be taken for
  // part of the path.
  const size_t path = address.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string name = path == std::string::npos ? "" : SplitFileName(address.substr(path)).name;
  return name.empty() ? SplitFileName(item.link.RelativePath).name : name;
}

// Empty for a row without a URL, which an export in a link format then shows as a blank line. An
// image row uses its link name when it has one, so the name here can differ from the one ItemName
// shows.
std::string LinkOf(const HistoryItem& item, LinkFormat format, const std::string& custom_template) {
  if (item.link.URL.empty()) return {};
  const FileName file = item.ref.kind == RowKind::kImage ? ImageNamesOf(item.full_path, item.link_name).link
                                                         : SplitFileName(ItemName(item));
  return FormatLink(format, item.link.URL, file, custom_template);
}

const char* KindName(RowKind kind) { return kind == RowKind::kImage ? "image" : "url"; }

// Both kinds share one shape: origin is the folder of an image but the source address of a URL
// row, whose task_id is 0.
nlohmann::json ItemJson(const HistoryItem& item, LinkFormat format, const std::string& custom_template) {
  const bool image = item.ref.kind == RowKind::kImage;
  return nlohmann::json{{"kind", KindName(item.ref.kind)},
                        {"id", item.ref.id},
                        {"name", ItemName(item)},
                        {"source", item.source},
                        {"origin", image ? item.folder : item.origin_url},
                        {"task_id", image ? item.task_id : 0},
                        {"url", item.link.URL},
                        {"thumbnail_url", item.link.ThumbnailURL},
                        {"link", LinkOf(item, format, custom_template)},
                        {"width", item.link.ImageWidth},
                        {"height", item.link.ImageHeight},
                        {"size", item.size},
                        {"uploaded_at", item.uploaded_at}};
}

// A missing name means plain URLs, while an unknown one gives nothing, so callers can refuse it
// instead of falling back silently.
std::optional<LinkFormat> FormatParameter(const std::optional<std::string>& name) {
  return name ? ParseLinkFormat(*name) : LinkFormat::kUrl;
}

// The rows an action names: a list, or every match of a filter.
struct Selection {
  // Used only when query is not set; keeps the caller's order and any duplicates.
  std::vector<HistoryRef> items;
  std::optional<HistoryQuery> query;
  // Kept whole so that HistoryExport can still read "format" from it.
  nlohmann::json body;
};

std::optional<Msg> ReadSelection(const HttpRequest& request, Selection& selection) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // fails the check below.
  selection.body = nlohmann::json::parse(request.json_body, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json& body = selection.body;
  if (!body.is_object()) return Msg::kBodyNotObject;
  // A list wins when the body holds both. An empty list is valid and selects no rows.
  if (body.contains("items")) {
    if (!body["items"].is_array()) return Msg::kItemsNotArray;
    for (const nlohmann::json& item : body["items"]) {
      // The order matters: a key is looked up on the const item only after contains has found it,
      // and the id is read only once it is known to be an integer. An id of 12.0 or "12" is
      // refused.
      if (!item.is_object() || !item.contains("kind") || !item.contains("id") || !item["id"].is_number_integer() ||
          item["id"].get<int64_t>() <= 0 || (item["kind"] != "image" && item["kind"] != "url")) {
        return Msg::kItemShape;
      }
      selection.items.push_back({item["kind"] == "image" ? RowKind::kImage : RowKind::kUrl, item["id"].get<int64_t>()});
    }
    return std::nullopt;
  }
  if (body.contains("query") && body["query"].is_object()) {
    const nlohmann::json& fields = body["query"];
    // Checked for each field up front, so that get<std::string> in the getter below cannot throw.
    for (const auto& [key, value] : fields.items()) {
      if (!value.is_string()) return Msg::kQueryParamNotText;
    }
    HistoryQuery query;
    std::optional<Msg> message = ReadQuery(
        [&fields](const char* key) -> std::optional<std::string> {
          if (!fields.contains(key)) return std::nullopt;
          return fields[key].get<std::string>();
        },
        query);
    if (message) return message;
    selection.query = query;
    return std::nullopt;
  }
  return Msg::kItemsOrQuery;
}

// Hands the selection's rows to `handle` a slice at a time, newest first for a filter; stops
// early when handle returns false. The error of a failed read.
Error ForEachSlice(Client& client, const Selection& selection,
                   const std::function<bool(const std::vector<HistoryRef>&)>& handle) {
  // A list of 2500 rows is handed over as 1000, 1000 and 500. An early stop by handle also returns
  // no error, so a caller that stops must keep the reason itself.
  if (!selection.query) {
    for (size_t start = 0; start < selection.items.size(); start += kSliceRows) {
      const size_t end = std::min(selection.items.size(), start + static_cast<size_t>(kSliceRows));
      if (!handle({selection.items.begin() + static_cast<std::ptrdiff_t>(start),
                   selection.items.begin() + static_cast<std::ptrdiff_t>(end)})) {
        break;
      }
    }
    return {};
  }
  int64_t before = 0;
  for (;;) {
    int64_t last = 0;
    // Each read goes on from where the one before it ended, which FindHistoryRefs leaves in last.
    auto refs = FindHistoryRefs(client.database(), *selection.query, before, kSliceRows, &last);
    if (refs.error) return refs.error;
    // Only an empty read ends the walk, so 2000 matches take three reads.
    if (refs.value.empty() || !handle(refs.value)) return {};
    before = last;
  }
}

nlohmann::json Failure(const HistoryRef& ref, const std::string& reason) {
  return nlohmann::json{{"kind", KindName(ref.kind)}, {"id", ref.id}, {"reason", reason}};
}

// The code is 200 even when every row failed; the caller has to look at "failed".
HttpResponse Outcome(int64_t done, const nlohmann::json& failed) {
  return Envelope(200, "success", nlohmann::json{{"done", done}, {"failed", failed}});
}

// The columns must stay in the order in which CsvLine writes them.
constexpr const char* kCsvHeader = "kind,id,name,source,origin,url,thumbnail_url,width,height,size,uploaded_at\r\n";

// Names, origins and links go through CsvField since they may hold commas, quotes or line breaks.
// The time is written as local time, not as the stored number that ItemJson gives.
std::string CsvLine(const HistoryItem& item) {
  const bool image = item.ref.kind == RowKind::kImage;
  return std::string(KindName(item.ref.kind)) + "," + std::to_string(item.ref.id) + "," + CsvField(ItemName(item)) +
         "," + item.source + "," + CsvField(image ? item.folder : item.origin_url) + "," + CsvField(item.link.URL) +
         "," + CsvField(item.link.ThumbnailURL) + "," + std::to_string(item.link.ImageWidth) + "," +
         std::to_string(item.link.ImageHeight) + "," + std::to_string(item.size) + "," +
         LocalTimeText("%Y-%m-%d %H:%M:%S", item.uploaded_at) + "\r\n";
}

}  // namespace

HttpResponse HistoryList(Client& client, const HttpRequest& request) {
  const Getter get = QueryGetter(request);
  HistoryQuery query;
  const Language language = request.language();
  if (std::optional<Msg> message = ReadQuery(get, query)) return Envelope(500, Text(*message, language));
  int64_t limit = kDefaultLimit;
  if (request.HasQuery("limit")) {
    const std::string text = request.Query("limit");
    // At most three digits keeps std::stoll within range. Anything else becomes 0 and fails the
    // range check below: "1000", "-5" and an empty limit are all refused.
    limit = AllDigits(text) && text.size() <= 3 ? std::stoll(text) : 0;
    if (limit < 1 || limit > kMaxLimit) return Envelope(500, Text(Msg::kLimitRange, language));
  }
  int64_t before = 0;
  // A missing cursor and an empty one both mean the first page.
  const std::string cursor = request.Query("cursor");
  if (!cursor.empty()) {
    // A cursor is a key handed out by an earlier page, written in decimal.
    before = AllDigits(cursor) ? ParseIntOrZero(cursor) : 0;
    if (!IsHistoryKey(before)) return Envelope(500, Text(Msg::kBadCursor, language));
  }
  std::optional<LinkFormat> format = FormatParameter(get("format"));
  // CSV describes whole rows, so it is an export format only and no row's "link" can be written in
  // it.
  if (!format || *format == LinkFormat::kCsv) return Envelope(500, Text(Msg::kBadExportFormat, language));

  auto page = FindHistory(client.database(), query, before, limit);
  if (page.error) {
    WriteLog(kLogQueryFailed + page.error.message());
    return Envelope(500, Text(Msg::kQueryFailed, language));
  }
  nlohmann::json items = nlohmann::json::array();
  const std::string custom_template = LinkTemplateFor(client.config(), *format);
  for (const HistoryItem& item : page.value.items) items.push_back(ItemJson(item, *format, custom_template));
  return Envelope(200, "success",
                  nlohmann::json{{"items", std::move(items)},
                                 {"total", page.value.total},
                                 {"total_capped", page.value.total_capped},
                                 {"cursor", page.value.next_before ? std::to_string(page.value.next_before) : ""}});
}

HttpResponse HistoryForget(Client& client, const HttpRequest& request) {
  Selection selection;
  const Language language = request.language();
  if (std::optional<Msg> message = ReadSelection(request, selection)) return Envelope(500, Text(*message, language));
  int64_t done = 0;
  nlohmann::json failed = nlohmann::json::array();
  // Kept apart from the read error because ForEachSlice reports none when the callback stops it.
  Error write_error;
  Error read_error = ForEachSlice(client, selection, [&](const std::vector<HistoryRef>& refs) {
    auto missing = ForgetHistory(client.database(), refs);
    if (missing.error) {
      write_error = missing.error;
      return false;
    }
    // ForgetHistory gives back the rows it did not find: a slice of 1000 with 3 missing adds 997
    // here and 3 to failed.
    done += static_cast<int64_t>(refs.size() - missing.value.size());
    for (const HistoryRef& ref : missing.value) failed.push_back(Failure(ref, Text(Msg::kNoSuchRecord, language)));
    return true;
  });
  if (Error error = write_error ? write_error : read_error) {
    WriteLog(kLogForgetFailed + error.message());
    // Earlier slices stay forgotten when a later one fails, so once some rows are done the answer
    // still reports them and the error goes to the log only.
    if (done == 0) return Envelope(500, Text(Msg::kForgetFailed, language));
  }
  return Outcome(done, failed);
}

HttpResponse HistoryDelete(Client& client, const HttpRequest& request) {
  Selection selection;
  const Language language = request.language();
  if (std::optional<Msg> message = ReadSelection(request, selection)) return Envelope(500, Text(*message, language));
  std::vector<HistoryRef> refs;
  bool too_many = false;
  Error read_error = ForEachSlice(client, selection, [&](const std::vector<HistoryRef>& slice) {
    refs.insert(refs.end(), slice.begin(), slice.end());
    // Tested after each slice, so a filter with a million matches stops soon after the limit.
    // Duplicates still count here, as they are removed only below.
    too_many = static_cast<int64_t>(refs.size()) > kMaxDeletionsPerRequest;
    return !too_many;
  });
  // Refused as a whole, before the host has been asked for anything.
  if (too_many) return Envelope(500, Text(Msg::kTooManyToDelete, language));
  // An item named twice is one item: asked of the host once, counted once.
  std::set<std::pair<RowKind, int64_t>> seen;
  // The insert fails for a pair already seen, so the first mention stays and the order is kept.
  std::erase_if(refs, [&](const HistoryRef& ref) { return !seen.insert({ref.kind, ref.id}).second; });
  auto items = HistoryItemsOf(client.database(), refs);
  if (read_error || items.error) {
    WriteLog(kLogQueryFailed + (read_error ? read_error : items.error).message());
    return Envelope(500, Text(Msg::kQueryFailed, language));
  }
  nlohmann::json failed = nlohmann::json::array();
  // The rows that are no longer in the history are not asked of the host.
  for (const HistoryRef& ref : refs) {
    const bool found = std::any_of(items.value.begin(), items.value.end(), [&](const HistoryItem& item) {
      return item.ref.kind == ref.kind && item.ref.id == ref.id;
    });
    if (!found) failed.push_back(Failure(ref, Text(Msg::kNoSuchRecord, language)));
  }

  // Rows that share an upload share its deletion link: the host is asked once for each link.
  std::vector<size_t> asker_of(items.value.size());
  std::map<std::string, size_t> asker_of_link;
  std::vector<size_t> askers;
  for (size_t i = 0; i < items.value.size(); ++i) {
    auto [it, added] = asker_of_link.try_emplace(items.value[i].link.Delete, i);
    if (added) askers.push_back(i);
    asker_of[i] = it->second;
  }
  // Each deletion ends within its time limit, and at most kParallelDeletions are under way.
  std::vector<Error> outcomes(items.value.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter gives each asker to exactly one worker, and a slow host delays only the
    // worker waiting on it.
    for (size_t n = next++; n < askers.size(); n = next++) {
      const HistoryItem& item = items.value[askers[n]];
      outcomes[askers[n]] = RequestDeletion(item.link.Delete, item.link.URL);
    }
  };
  std::vector<std::thread> workers;
  const size_t count = std::min<size_t>(kParallelDeletions, askers.size());
  for (size_t i = 0; i < count; ++i) workers.emplace_back(work);
  // The workers use this function's locals by reference, and the outcomes may be read only after
  // all of them have ended.
  for (std::thread& worker : workers) worker.join();

  int64_t done = 0;
  for (size_t i = 0; i < items.value.size(); ++i) {
    const HistoryItem& item = items.value[i];
    Error error = outcomes[asker_of[i]];
    // A row is marked only after the host's deletion succeeded. Should the marking itself fail,
    // the row is reported as failed too.
    if (!error) error = MarkDeletedOnHost(client.database(), item.ref);
    if (error) {
      WriteLog(kLogHostDeleteFailed + item.link.URL + kLogReason + error.message());
      failed.push_back(Failure(item.ref, TextOf(error, language)));
    } else {
      ++done;
    }
  }
  return Outcome(done, failed);
}

HttpResponse HistoryExport(Client& client, const HttpRequest& request) {
  Selection selection;
  const Language language = request.language();
  if (std::optional<Msg> message = ReadSelection(request, selection)) return Envelope(500, Text(*message, language));
  std::optional<std::string> format_name;
  if (selection.body.contains("format") && selection.body["format"].is_string()) {
    format_name = selection.body["format"].get<std::string>();
  } else if (selection.body.contains("format")) {
    return Envelope(500, Text(Msg::kBadExportFormat, language));
  }
  std::optional<LinkFormat> format = FormatParameter(format_name);
  if (!format) return Envelope(500, Text(Msg::kBadExportFormat, language));

  // Written a slice at a time: every match of a filter may be a million rows.
  struct State {
    Selection selection;
    LinkFormat format;
    std::string custom_template;
    size_t next_item = 0;
    int64_t before = 0;
  };
  // Lives on the heap because the pieces are called after this function returns, and a copy of the
  // std::function must share one position with the original.
  auto state = std::make_shared<State>(State{std::move(selection), *format, LinkTemplateFor(client.config(), *format)});
  // Reads and writes one slice for each call. The client is held by pointer and has to outlive the
  // response.
  auto pieces = [client = &client, state](std::string& piece) -> bool {
    std::vector<HistoryRef> refs;
    if (state->selection.query) {
      int64_t last = 0;
      auto found = FindHistoryRefs(client->database(), *state->selection.query, state->before, kSliceRows, &last);
      // The return value says only whether more follows, so an error has to leave as an exception.
      if (found.error) throw std::runtime_error("history export: " + found.error.message());
      refs = std::move(found.value);
      state->before = last;
    } else {
      const auto& all = state->selection.items;
      const size_t end = std::min(all.size(), state->next_item + static_cast<size_t>(kSliceRows));
      refs.assign(all.begin() + static_cast<std::ptrdiff_t>(state->next_item),
                  all.begin() + static_cast<std::ptrdiff_t>(end));
      state->next_item = end;
    }
    auto items = HistoryItemsOf(client->database(), refs);
    if (items.error) throw std::runtime_error("history export: " + items.error.message());
    for (const HistoryItem& item : items.value) {
      piece += state->format == LinkFormat::kCsv ? CsvLine(item)
                                                 : LinkOf(item, state->format, state->custom_template) + "\n";
    }
    // Counts the rows asked for, not those found, since some may have gone meanwhile. After
    // exactly 1000 rows it returns true, and the next call adds nothing and ends the export.
    return static_cast<int64_t>(refs.size()) == kSliceRows;
  };

  const bool csv = *format == LinkFormat::kCsv;
  HttpResponse response;
  response.content_type = csv ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8";
  // The byte-order mark tells spreadsheets the file is UTF-8.
  if (csv) response.body = std::string("\xEF\xBB\xBF") + kCsvHeader;
  std::string first;
  bool more = false;
  try {
    // The first slice is read here, while a failure can still be answered with an error envelope
    // instead of a download cut short.
    more = pieces(first);
  } catch (const std::exception& e) {
    WriteLog(std::string(kLogQueryFailed) + e.what());
    return Envelope(500, Text(Msg::kQueryFailed, language));
  }
  response.body += first;
  // An export of fewer than 1000 rows is already whole in the body and needs no further pieces.
  if (more) response.next_piece = std::move(pieces);
  response.headers.emplace_back("Content-Disposition", AttachmentDisposition(ExportFileName("history", *format)));
  return response;
}

}  // namespace vexilo
