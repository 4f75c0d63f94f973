#include "pipeline/upload_settings.h"

#include "base/text.h"
#include "model/config.h"

namespace vexilo {

bool KeepLocation() { return AsciiLower(Config().GetString(kKeepLocationKey)) == "true"; }

}  // namespace vexilo
