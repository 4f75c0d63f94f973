#pragma once

#include <string>

#include "base/error.h"
#include "image/photo_location.h"

namespace vexilo {

class ConfigStore;

inline constexpr const char* kPaceKey = "upload.pace";
inline constexpr const char* kConcurrencyKey = "upload.concurrency";
inline constexpr const char* kSkipDuplicatesKey = "upload.skip_duplicates";

// True when the configuration asks to send a photo's location (kKeepLocationKey = true); by
// default the location is removed from what the folder job sends.
bool KeepLocation(const ConfigStore& config);

// How fast the upload jobs go. The standard pace (the default, and what a missing or unknown
// value means) is 20 rows a tick, one started a second. The fast pace takes rows as soon as
// they are pending, `concurrency` (1 to 16, default 4) uploads at once.
struct UploadPace {
  bool fast = false;
  int concurrency = 4;
};
UploadPace CurrentPace(const ConfigStore& config);

// False only when upload.skip_duplicates is false: an image whose bytes were uploaded before
// then goes up again.
bool SkipDuplicates(const ConfigStore& config);

// Whether a value may be saved under a key of the upload table (full key, lower case); the
// error says what the key takes. Keys of other tables pass.
Error CheckUploadSetting(const std::string& key, const std::string& value);

}  // namespace vexilo
