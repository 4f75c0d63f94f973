#pragma once

#include <string>

#include "image/photo_metadata.h"

// EXIF and XMP read and edited with Exiv2, for EditMetadata and the copies that are sent.
namespace vexilo::image {

// A new EXIF that holds only what shows the picture right: its orientation when it is to be
// turned, with its density. Empty when there is no turn to apply or it cannot be read.
std::string EssentialExif(const std::string& exif);

// Bring EXIF and XMP in line with `edits` (see EditMetadata). False when the piece is to be
// dropped: it cannot be read, or not written again.
bool EditExif(std::string* exif, const MetadataEdits& edits);
bool EditXmp(std::string* xmp, const MetadataEdits& edits);

}  // namespace vexilo::image
