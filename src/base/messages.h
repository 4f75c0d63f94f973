#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/language.h"
#include "base/row_state.h"

namespace vexilo {

// Every text the client writes for its user, in both languages: the API's messages, the
// lines of the upload command and of start-up, the window's texts. "{1}", "{2}"... stand for
// the arguments of Text. A reason from outside (a host's answer, a system error) is never
// translated: it follows a message here that leads it in.
enum class Msg {
  kConfigSaveFailed,
  kConfigSaved,
  kUnknownUiLanguage,
  kFetchFailed,
  kTaskInProgress,
  kTaskDeleteFailed,
  kTaskRetryFailed,
  kWatchOnValue,
  kNoSuchTask,
  kTooManyWatched,
  kCannotWatch,
  kWatchSaveFailed,
  kWatchGone,
  kWatchReplaced,
  kFolderMissing,
  kFolderAlreadyTask,
  kFolderScanned,
  kScanFailed,
  kAddFailed,
  kQueryFailed,
  kUploadFailedBecause,
  kResetFailed,
  kBadExportFormat,
  kSearchTooLong,
  kSearchInvalid,
  kDateFormat,
  kDatesReversed,
  kUnknownSource,
  kBodyNotObject,
  kItemsNotArray,
  kItemShape,
  kQueryParamNotText,
  kItemsOrQuery,
  kLimitRange,
  kBadCursor,
  kNoSuchRecord,
  kForgetFailed,
  kTooManyToDelete,
  kNoDeletionLink,
  kDeletionNotConfirmed,
  kUnknownLinkFormat,
  kNoImages,
  kTooManyImages,
  kImagesNotUploaded,
  kRetryLater,
  kImageTooLarge,
  kNotAbsolute,
  kNulInPath,
  kFileMissing,
  kNotRegular,
  kNotImage,
  kStructureNotFollowed,
  kUploadFailedSeeLog,
  kSaveFailedBecause,
  kUploadFailedColon,
  kUploadFailed,
  kClientNoAnswer,
  kClientAnswerUnreadable,
  kReadDatabaseFailed,
  kReadConfigFailed,
  kWriteDatabaseFailed,
  kTempFolderFailed,
  kSchedulerStarted,
  kOptionUpdated,
  kUsingProxy,
  kUrlUploadAnswered,
  kWatchResumed,
  kHeadless,
  kAppName,
  kWindowTitle,
  kNoticeTitle,
  kNoticeBody,
  kChooseFolder,
  kCancel,
  kChoose,
  kUsage,
  kCount,
};

// The message in the language, with {N} replaced by the Nth argument.
std::string Text(Msg id, Language language, std::initializer_list<std::string_view> args = {});

// An error led in by the message, with an outside detail after it. Its message() is the
// Chinese text, as logs and callers that do not ask see it; TextOf gives the caller's.
Error ErrorOf(Msg id, std::string_view detail = {});
// The error's text in the language: a catalogue's lead translated and its detail as it came;
// any other error's message as it is.
std::string TextOf(const Error& error, Language language);

// Both texts of a message as written, for the catalogue's own checks.
struct MessageTexts {
  const char* zh;
  const char* en;
};
const MessageTexts& TextsOf(Msg id);

// A row_state in a task's CSV export: a column that programs read, so one language always.
const char* ExportStateName(int64_t state);

}  // namespace vexilo
