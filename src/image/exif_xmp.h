#pragma once

#include <string>

#include "image/photo_metadata.h"

// EXIF and XMP read and edited with Exiv2, for HasLocation and EditMetadata. The .cpp also
// holds WebpWithoutLocation (declared in photo_metadata.h), Exiv2's rewrite of a WebP.
namespace vexilo::image {

// True when the EXIF's TIFF structure holds a GPS property, or cannot be read.
bool ExifHasLocation(const std::string& exif);
// True when the XMP packet holds an exif:GPS property, or mentions GPS and cannot be read.
bool XmpHasLocation(const std::string& xmp);

// Bring EXIF and XMP in line with `edits` (see EditMetadata). False when the piece is to be
// dropped: it cannot be read, or not written again.
bool EditExif(std::string* exif, const MetadataEdits& edits);
bool EditXmp(std::string* xmp, const MetadataEdits& edits);

}  // namespace vexilo::image
