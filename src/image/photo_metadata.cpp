/*
 * Edits the EXIF and XMP in place, each on its own: one that fails or outgrows kMaxMetadataBytes
 * is cleared without affecting the other.
 */
#include "image/photo_metadata.h"

#include "image/exif_xmp.h"

namespace vexilo::image {

void EditMetadata(PhotoMetadata* meta, const MetadataEdits& edits) {
  if (edits.drop_colour) meta->colour.clear();
  if (!meta->exif.empty() && (!EditExif(&meta->exif, edits) || meta->exif.size() > kMaxMetadataBytes)) {
    meta->exif.clear();
  }
  if (!meta->xmp.empty() && (!EditXmp(&meta->xmp, edits) || meta->xmp.size() > kMaxMetadataBytes)) meta->xmp.clear();
}

}  // namespace vexilo::image
