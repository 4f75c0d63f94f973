#include "pipeline/folder_job.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/error_log.h"
#include "base/limits.h"
#include "image/compress.h"
#include "pipeline/compress_mode.h"
#include "pipeline/upload_job.h"

namespace vexilo {
namespace {

// The photo is made ready as the user chose: recompressed in place (the default), a
// recompressed copy in the temporary folder sent under the photo's name, or the photo as it
// is. The compressor logs its own failures.
PreparedFile PreparePhoto(const std::string& path, const HostSettings&) {
  // A photo nobody may write (0444) was made read-only on purpose: it goes as it is, also when
  // the client runs as root, who could write it anyway, and is never "Permission denied".
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0) {
    return PreparedFile(path, /*ours=*/false, Error());
  }
  switch (CurrentCompressMode()) {
    case CompressMode::kOff:
      return PreparedFile(path, /*ours=*/false, Error());
    case CompressMode::kCopy: {
      std::error_code ec;
      std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
      if (ec) {
        WriteLog(UploadLogLine("压缩副本失败:", path, "temporary folder: " + ec.message()));
        return PreparedFile(path, /*ours=*/false, Error("temporary folder: " + ec.message()));
      }
      Result<std::string> copy = CompressImageCopy(path, folder.string());
      // No copy (another kind of file, or a failed encode): the photo goes as it is.
      if (copy.error || copy.value.empty()) return PreparedFile(path, /*ours=*/false, copy.error);
      PreparedFile file(copy.value, /*ours=*/true, Error());
      file.StandIn(path);
      return file;
    }
    case CompressMode::kReplace:
      break;
  }
  return PreparedFile(path, /*ours=*/false, CompressImage(path));
}

constexpr UploadJobKind kFolderJob{FolderJob, &kImageRows, VexiloUpload, PreparePhoto, kMaxImageFileBytes};

}  // namespace

JobState& FolderJob() {
  static JobState job;
  return job;
}

void UploadVexilo() { RunUploadJob(kFolderJob); }

void VexiloUpload(const std::string& path, const HostSettings& host, int64_t id) {
  UploadRow(kFolderJob, path, host, id);
}

}  // namespace vexilo
