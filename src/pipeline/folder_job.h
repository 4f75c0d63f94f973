#pragma once

#include <cstdint>
#include <string>

#include "pipeline/worker_pool.h"

namespace vexilo {

// What the folder job shares between its runs.
JobState& FolderJob();

// One run of the folder job: uploads the 20 oldest pending image rows.
void UploadVexilo();

// The folder worker: compresses the row's file, uploads it and records the result in the row.
// A row left pending (no answer) is taken again by a later run.
void VexiloUpload(const std::string& path, const std::string& api, const std::string& uid,
                  const std::string& token, int64_t id);

// Applies an upload answer to the image row: state 2 and the links, or state 1 and the whole
// answer in the log. The path serves only the log line.
void UpdateData(const std::string& answer, int64_t id, const std::string& path);

}  // namespace vexilo
