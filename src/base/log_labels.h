#pragma once

// The labels of the error log's lines. The log is one lasting record read by its owner and by
// tools: its lines keep one fixed form ("label:object失败原因:reason") in Chinese whatever the
// language of the window or a caller, so a log never mixes two forms.
namespace vexilo {

inline constexpr const char* kLogReason = "失败原因:";

inline constexpr const char* kLogAddFailed = "添加失败:";
inline constexpr const char* kLogQueryFailed = "数据查询失败:";
inline constexpr const char* kLogScanFailed = "扫描失败：";
inline constexpr const char* kLogForgetFailed = "从历史中移除失败:";
inline constexpr const char* kLogHostDeleteFailed = "在图床删除失败:";
inline constexpr const char* kLogProcessListFailed = "进程获取失败:";
inline constexpr const char* kLogStatFailed = "获取文件信息失败：";
inline constexpr const char* kLogBadCompressMode = "压缩模式无效:";

// Compression and upload of a file.
inline constexpr const char* kLogOpenFailed = "图片打开失败:";
inline constexpr const char* kLogMimeFailed = "读取MIME失败:";
inline constexpr const char* kLogDecodeFailed = "图片解码失败:";
inline constexpr const char* kLogPngEncodeFailed = "压缩PNG图片失败:";
inline constexpr const char* kLogJpegEncodeFailed = "压缩JPEG图片失败:";
inline constexpr const char* kLogCopyFailed = "压缩副本失败:";
// Replace mode sent a compressed copy, the photo itself could not be rewritten: once a task.
inline constexpr const char* kLogOriginalsKept = "原图未覆盖:";
inline constexpr const char* kLogLocationFailed = "去除位置信息失败:";
inline constexpr const char* kLogReadFailed = "读取本地图片失败:";
inline constexpr const char* kLogBodyFailed = "创建请求体失败:";
inline constexpr const char* kLogRequestFailed = "创建HTTP请求失败:";
inline constexpr const char* kLogUploadFailed = "上传失败:";
inline constexpr const char* kLogSaveResultFailed = "保存上传结果失败:";
inline constexpr const char* kLogDownloadFailed = "图片下载失败:";
// An upload worker that could not be started, or ended by an exception: "...:记录ID失败原因:...".
inline constexpr const char* kLogWorkerStartFailed = "上传线程启动失败:记录";
inline constexpr const char* kLogWorkerFailed = "上传线程失败:记录";
// "跳过重复图片:FILE与已上传的图片记录ID相同，使用其链接" (URL记录 for a URL row).
inline constexpr const char* kLogDuplicate = "跳过重复图片:";
inline constexpr const char* kLogDuplicateOf = "与已上传的";
inline constexpr const char* kLogDuplicateImage = "图片";
inline constexpr const char* kLogDuplicateRecord = "记录";
inline constexpr const char* kLogDuplicateTaken = "相同，使用其链接";

// The watch of task folders.
inline constexpr const char* kLogWatchPaused = "文件夹监视暂停:";
inline constexpr const char* kLogWatchStartFailed = "文件夹监视启动失败:";
inline constexpr const char* kLogWatchedTasksFailed = "读取监视的任务失败:";
inline constexpr const char* kLogDatabaseWriteFailed = "写入数据库失败：";

// The history index of an older database: "建立上传历史索引:开始,共N张",
// "建立上传历史索引:已完成N/M", "建立上传历史索引:完成,共N张,用时S秒".
inline constexpr const char* kLogIndexBuild = "建立上传历史索引";
inline constexpr const char* kLogIndexStart = ":开始,共";
inline constexpr const char* kLogIndexProgress = ":已完成";
inline constexpr const char* kLogIndexDone = ":完成,共";
inline constexpr const char* kLogIndexFailed = "失败:";
inline constexpr const char* kLogImages = "张";
inline constexpr const char* kLogTook = ",用时";
inline constexpr const char* kLogSeconds = "秒";

}  // namespace vexilo
