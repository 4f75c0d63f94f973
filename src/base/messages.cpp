/*
 * Holds the client's texts as Chinese and English pairs in one constant table and turns an id into
 * finished text. A row is found by its position alone, so a new message needs its row at the same
 * place as its enumerator; the compiler rejects too many rows, but neither a swapped pair nor a
 * row left out. Text picks the language and fills the placeholders. ErrorOf and TextOf are two
 * ends of one path: the first stores the id in an Error beside the Chinese text, the second uses
 * that id to give the message again in the caller's language.
 */
#include "base/messages.h"

#include <array>

namespace vexilo {
namespace {

// In the order of Msg. Every Chinese text of the client lives in this file and log_labels.h.
constexpr std::array<MessageTexts, static_cast<size_t>(Msg::kCount)> kMessages = {{
    {"写入配置文件失败",  // kConfigSaveFailed
     "Could not save the settings"},
    {"写入配置文件成功！",  // kConfigSaved
     "Settings saved."},
    {"界面语言只能是 auto、zh-CN 或 en，不能是“{1}”！",  // kUnknownUiLanguage
     "The interface language must be auto, zh-CN or en, not \"{1}\"."},
    {"获取失败",  // kFetchFailed
     "Could not read the tasks"},
    {"进行中的任务不能删除！",  // kTaskInProgress
     "A task in progress cannot be deleted."},
    {"任务删除失败！",  // kTaskDeleteFailed
     "Could not delete the task."},
    {"任务重试失败！",  // kTaskRetryFailed
     "Could not retry the task."},
    {"参数 on 只能是 1 或 0！",  // kWatchOnValue
     "The parameter on must be 1 or 0."},
    {"任务不存在！",  // kNoSuchTask
     "The task does not exist."},
    {"最多同时监视 32 个文件夹",  // kTooManyWatched
     "At most 32 folders can be watched at once"},
    {"无法监视该文件夹：",  // kCannotWatch
     "The folder cannot be watched: "},
    {"设置失败：",  // kWatchSaveFailed
     "Could not save the setting: "},
    {"文件夹已删除或移走",  // kWatchGone
     "The folder was deleted or moved away"},
    {"文件夹已被替换为另一个文件夹",  // kWatchReplaced
     "The folder was replaced by another folder"},
    {"文件夹不存在！",  // kFolderMissing
     "The folder does not exist."},
    {"该文件夹已存在！",  // kFolderAlreadyTask
     "This folder is already a task."},
    {"该文件夹已经扫描过了！",  // kFolderScanned
     "This folder has been scanned already."},
    {"扫描失败，具体见错误日志！",  // kScanFailed
     "The scan failed; see the error log."},
    {"添加失败！",  // kAddFailed
     "Could not add the URLs."},
    {"数据查询失败！",  // kQueryFailed
     "Could not read the data."},
    {"上传失败，原因：",  // kUploadFailedBecause
     "Upload failed: "},
    {"数据处理失败！",  // kResetFailed
     "Could not update the data."},
    {"不支持的导出格式！",  // kBadExportFormat
     "Unsupported export format."},
    {"搜索内容不能超过 200 个字符！",  // kSearchTooLong
     "The search may hold at most 200 characters."},
    {"搜索内容无效！",  // kSearchInvalid
     "The search is not valid."},
    {"日期应为 YYYY-MM-DD！",  // kDateFormat
     "Dates must be YYYY-MM-DD."},
    {"开始日期不能晚于结束日期！",  // kDatesReversed
     "The start date cannot be after the end date."},
    {"未知的来源！",  // kUnknownSource
     "Unknown source."},
    {"请求应为 JSON 对象！",  // kBodyNotObject
     "The request must be a JSON object."},
    {"items 应为数组！",  // kItemsNotArray
     "items must be an array."},
    {"items 的每一项应为 {\"kind\": \"image\" 或 \"url\", \"id\": 正整数}！",  // kItemShape
     "Each entry of items must be {\"kind\": \"image\" or \"url\", \"id\": a positive integer}."},
    {"query 的参数应为文本！",  // kQueryParamNotText
     "The parameters of query must be text."},
    {"请求应含 items 或 query！",  // kItemsOrQuery
     "The request must hold items or query."},
    {"limit 应为 1 到 200 的整数！",  // kLimitRange
     "limit must be a whole number from 1 to 200."},
    {"无效的游标！",  // kBadCursor
     "Invalid cursor."},
    {"记录不存在",  // kNoSuchRecord
     "No such record"},
    {"移除失败！",  // kForgetFailed
     "Could not remove the images."},
    {"一次最多在图床删除 1000 张图片，请缩小搜索范围！",  // kTooManyToDelete
     "At most 1000 images can be deleted on the host at once; narrow the search."},
    {"没有删除链接",  // kNoDeletionLink
     "No deletion link"},
    {"图床未确认删除：",  // kDeletionNotConfirmed
     "The host did not confirm the deletion: "},
    {"未知的链接格式：{1}（可用 url、markdown、html、bbcode、custom）",  // kUnknownLinkFormat
     "Unknown link format: {1} (use url, markdown, html, bbcode or custom)"},
    {"没有要上传的图片",  // kNoImages
     "No images to upload"},
    {"一次最多上传 {1} 张图片",  // kTooManyImages
     "At most {1} images can be uploaded at once"},
    {"{1} 张图片上传失败",  // kImagesNotUploaded
     "Images not uploaded: {1}"},
    {"稍后自动重试",  // kRetryLater
     "Will be retried automatically"},
    {"文件超过 15 MiB",  // kImageTooLarge
     "The file is larger than 15 MiB"},
    {"不是绝对路径",  // kNotAbsolute
     "Not an absolute path"},
    {"路径中含有空字符",  // kNulInPath
     "The path holds a NUL character"},
    {"文件不存在",  // kFileMissing
     "The file does not exist"},
    {"不是普通文件",  // kNotRegular
     "Not a regular file"},
    {"不是 JPEG、PNG、GIF、WebP 或 BMP 图片",  // kNotImage
     "Not a JPEG, PNG, GIF, WebP or BMP image"},
    {"图片的结构无法读通，其中可能藏有位置信息，不予上传：",  // kStructureNotFollowed
     "The image's structure cannot be followed and may hide a location, so it is not sent: "},
    {"上传失败，具体见错误日志！",  // kUploadFailedSeeLog
     "Upload failed; see the error log."},
    {"保存失败：",  // kSaveFailedBecause
     "Could not save: "},
    {"上传失败：",  // kUploadFailedColon
     "Upload failed: "},
    {"上传失败",  // kUploadFailed
     "upload failed"},
    {"客户端没有回答：",  // kClientNoAnswer
     "The client did not answer: "},
    {"客户端的回答无法读取（HTTP {1}）",  // kClientAnswerUnreadable
     "The client's answer could not be read (HTTP {1})"},
    {"读取数据库失败：",  // kReadDatabaseFailed
     "Could not read the database: "},
    {"读取配置文件失败：",  // kReadConfigFailed
     "Could not read the settings file: "},
    {"写入数据库失败：",  // kWriteDatabaseFailed
     "Could not write the database: "},
    {"创建临时文件夹失败：",  // kTempFolderFailed
     "Could not create the temporary folder: "},
    {"定时任务启动成功",  // kSchedulerStarted
     "Upload schedule started"},
    {"更新操作！",  // kOptionUpdated
     "Option updated."},
    {"使用代理服务：",  // kUsingProxy
     "Using proxy: "},
    {"应该到这里了吧？",  // kUrlUploadAnswered
     "Upload answered."},
    {"文件夹监视恢复：",  // kWatchResumed
     "Folder watch resumed: "},
    {"Vexilo客户端 {1} is running without a window: open http://localhost:{2}/ in a browser. Stop it with Ctrl+C.",  // kHeadless
     "Vexilo Client {1} is running without a window: open http://localhost:{2}/ in a browser. Stop it with Ctrl+C."},
    {"Vexilo客户端",  // kAppName
     "Vexilo Client"},
    {"Vexilo客户端 - {1}",  // kWindowTitle
     "Vexilo Client - {1}"},
    {"上传完成",  // kNoticeTitle
     "Upload finished"},
    {"{1}：上传成功 {2} 张，失败 {3} 张",  // kNoticeBody
     "{1}: {2} uploaded, {3} failed"},
    {"选择文件夹",  // kChooseFolder
     "Choose a folder"},
    {"取消",  // kCancel
     "Cancel"},
    {"选择",  // kChoose
     "Choose"},
    {"usage: vexilo-client [--headless]\n"  // kUsage
     "       vexilo-client upload [--format FORMAT] FILE...\n"
     "       vexilo-client --help\n"
     "\n"
     "不带参数时打开窗口；没有显示器时与 --headless 相同。\n"
     "  --headless       不打开窗口，在 http://localhost:11280/ 提供界面\n"
     "  upload FILE...   立即上传这些图片，按给出的顺序每张上传成功的图片输出一行链接；\n"
     "                   上传失败的文件在标准错误输出中列出，并附原因。全部上传成功时退出\n"
     "                   状态为 0，否则为 1，用法错误为 2。客户端正在运行时由它上传；否则\n"
     "                   本命令在客户端的数据文件夹中自行上传。\n"
     "  --format FORMAT  链接格式：url（默认）、markdown、html、bbcode 或 custom\n"
     "  --help           显示本说明\n",
     "usage: vexilo-client [--headless]\n"
     "       vexilo-client upload [--format FORMAT] FILE...\n"
     "       vexilo-client --help\n"
     "\n"
     "Without arguments the client opens its window; without a display it runs as with --headless.\n"
     "  --headless       run without a window and serve the interface at http://localhost:11280/\n"
     "  upload FILE...   upload the images now and print one link per uploaded image, in the\n"
     "                   order given; each file that failed is named on standard error with the\n"
     "                   reason. Exit status 0 when all were uploaded, 1 otherwise, 2 for a\n"
     "                   usage error. A running client does the work; otherwise this command\n"
     "                   does it on the client's data folder.\n"
     "  --format FORMAT  the links' format: url (the default), markdown, html, bbcode or custom\n"
     "  --help           show this text\n"},
}};

}  // namespace

// The index is not checked, so id must be below kCount; TextOf tests a stored id before it gets
// here. The reference points into the constant table and stays valid for the whole run.
const MessageTexts& TextsOf(Msg id) { return kMessages[static_cast<size_t>(id)]; }

// Walks the pattern once, copying it byte by byte and putting an argument in wherever a
// placeholder stands. The notice body "{1}: {2} uploaded, {3} failed" with "Cats", "5" and "1"
// becomes "Cats: 5 uploaded, 1 failed". Since the number picks the argument, the two languages may
// use the arguments in different orders, or one of them twice. Inserted text is not scanned again,
// so a folder name that itself holds "{2}" comes out unchanged.
std::string Text(Msg id, Language language, std::initializer_list<std::string_view> args) {
  const MessageTexts& texts = TextsOf(id);
  // Any value other than kEn gets the Chinese text.
  std::string_view pattern = language == Language::kEn ? texts.en : texts.zh;
  std::string text;
  // Only a first guess at the size: arguments longer than their placeholders make the string grow.
  text.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    // n is the argument's index: "{2}" gives '2' - '1' = 1. A place that starts no placeholder
    // gives 9, which is out of range as long as args holds at most nine entries; a tenth would
    // replace ordinary characters. "{0}" gives -1, which turns into a huge size_t and so is out of
    // range too. The test of i + 2 comes first to keep both later reads inside the pattern.
    const size_t n = i + 2 < pattern.size() && pattern[i] == '{' && pattern[i + 2] == '}' ? pattern[i + 1] - '1' : 9;
    if (n < args.size()) {
      text += *(args.begin() + n);
      // Together with the loop's own step this passes the three characters of the placeholder.
      i += 2;
    } else {
      // Also taken by a placeholder without an argument, which stays visible as written, and by
      // braces that belong to the text, such as those of the JSON example in kItemShape. Bytes of
      // Chinese characters are copied here one at a time; in UTF-8 none of them can equal a brace.
      text += pattern[i];
    }
  }
  return text;
}

// The id travels as a plain int, which lets TextOf find the row again. The pattern is stored as
// written, without filling placeholders, so this suits messages that have none and end where the
// detail can follow.
Error ErrorOf(Msg id, std::string_view detail) {
  return Error(static_cast<int>(id), TextsOf(id).zh, detail);
}

std::string TextOf(const Error& error, Language language) {
  // An id outside the table marks an error that has no row here, so its own message is returned in
  // whatever language it was written. The test has to come before the cast below, because the
  // lookup does not check its index.
  if (error.text_id() < 0 || error.text_id() >= static_cast<int>(Msg::kCount)) return error.message();
  // The detail is added after Text has run, so braces in it are left alone. Nothing is put between
  // the two parts: the colon and space come from the row, as in "Could not save: " followed by
  // "disk full". An empty detail leaves just the lead.
  return Text(static_cast<Msg>(error.text_id()), language) + std::string(error.detail());
}

// Takes no language and keeps its words apart from kMessages, so rewording a message on screen
// does not change the exported column. State 2, for example, is written as "已上传".
const char* ExportStateName(int64_t state) {
  switch (state) {
    case row_state::kPending:
      return "等待上传";
    case row_state::kFailed:
      return "上传失败";
    case row_state::kUploaded:
      return "已上传";
    case row_state::kDeletedOnHost:
      return "已在图床删除";
  }
  // The state is a plain integer, so a value other than the four named ones can arrive; it still
  // gets a word and the CSV cell is not left empty.
  return "未知";
}

}  // namespace vexilo
