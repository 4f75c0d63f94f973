#pragma once

#include "image/photo_location.h"

namespace vexilo {

// True when the configuration asks to send a photo's location (kKeepLocationKey = true); by
// default the location is removed from what the folder job sends.
bool KeepLocation();

}  // namespace vexilo
