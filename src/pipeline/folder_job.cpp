#include "pipeline/folder_job.h"

#include "image/compress.h"
#include "pipeline/upload_job.h"

namespace vexilo {
namespace {

// The photo is recompressed in place and sent as it then is; CompressImage logs its failures.
PreparedFile CompressInPlace(const std::string& path, const HostSettings&) {
  return PreparedFile(path, /*ours=*/false, CompressImage(path));
}

constexpr UploadJobKind kFolderJob{FolderJob, &kImageRows, CompressInPlace};

}  // namespace

JobState& FolderJob() {
  static JobState job;
  return job;
}

void UploadVexilo() { RunUploadJob(kFolderJob); }

void VexiloUpload(const std::string& path, const std::string& api, const std::string& uid,
                  const std::string& token, int64_t id) {
  UploadRow(kFolderJob, path, HostSettings{api, uid, token}, id);
}

void UpdateData(const std::string& answer, int64_t id, const std::string& path) {
  ApplyUploadAnswer(kImageRows, answer, id, path);
}

}  // namespace vexilo
