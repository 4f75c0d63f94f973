#include "image/photo_metadata.h"

#include <string>

#include "image/exif_xmp.h"
#include "image/metadata_pieces.h"

namespace vexilo::image {

bool HasLocation(const PhotoMetadata& meta) {
  if (meta.unread) return true;
  if (!meta.exif.empty() && ExifHasLocation(meta.exif)) return true;
  if (!meta.xmp.empty() && XmpHasLocation(meta.xmp)) return true;
  return ExtendedXmpText(meta.extended_xmp).find("GPS") != std::string::npos;
}

void EditMetadata(PhotoMetadata* meta, const MetadataEdits& edits) {
  if (edits.drop_colour) meta->colour.clear();
  if (!meta->exif.empty() && (!EditExif(&meta->exif, edits) || meta->exif.size() > kMaxMetadataBytes)) {
    meta->exif.clear();
  }
  if (!meta->xmp.empty() && (!EditXmp(&meta->xmp, edits) || meta->xmp.size() > kMaxMetadataBytes)) meta->xmp.clear();
  // Extended XMP is read only to look for a location; where one may be, it goes whole.
  if (edits.drop_location && ExtendedXmpText(meta->extended_xmp).find("GPS") != std::string::npos) {
    meta->extended_xmp.clear();
  }
  if (edits.drop_location) meta->unread = false;  // what was not read is not written
}

}  // namespace vexilo::image
