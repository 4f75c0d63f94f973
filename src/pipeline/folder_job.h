#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/upload_job.h"

namespace vexilo {

// One run of the folder job: uploads the 20 oldest pending image rows.
void UploadVexilo(Client& client);

// Uploads these image rows now, as the folder job's workers would, at most `parallel` at once,
// and returns when all have ended. A row that a worker of the job holds already is skipped;
// rows taken here are held, so no run of the job takes them meanwhile.
void UploadImageRowsNow(Client& client, const std::vector<int64_t>& ids, int parallel);

// The folder worker, one per row of a run: compresses the row's file, uploads it and records
// the result in the row. A row left pending (no answer) is taken again by a later run.
void VexiloUpload(Client& client, const std::string& path, const HostSettings& host, int64_t id);

}  // namespace vexilo
