#pragma once

#include <cstdint>
#include <string>

#include "pipeline/upload_job.h"

namespace vexilo {

// What the folder job shares between its runs.
JobState& FolderJob();

// One run of the folder job: uploads the 20 oldest pending image rows.
void UploadVexilo();

// The folder worker, one per row of a run: compresses the row's file, uploads it and records
// the result in the row. A row left pending (no answer) is taken again by a later run.
void VexiloUpload(const std::string& path, const HostSettings& host, int64_t id);

}  // namespace vexilo
