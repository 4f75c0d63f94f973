#include "image/exif_xmp.h"

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <exception>
#include <mutex>

namespace vexilo::image {
namespace {

// The XMP toolkit registers the namespaces of every packet it reads in tables of its own, so
// its calls are made one at a time; they are rare (a packet is parsed only to be changed).
std::recursive_mutex& XmpLock() {
  static std::recursive_mutex lock;
  return lock;
}

void LockXmp(void*, bool lock) {
  if (lock) {
    XmpLock().lock();
  } else {
    XmpLock().unlock();
  }
}

void InitExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Exiv2 writes its warnings about odd files to standard error; a user's photo is not ours
    // to complain about.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(LockXmp, nullptr);
  });
}

// EXIF decoded, or false when it cannot be read.
bool DecodeExif(const std::string& exif, Exiv2::ExifData* data, Exiv2::ByteOrder* order) {
  InitExiv2();
  try {
    *order = Exiv2::ExifParser::decode(*data, reinterpret_cast<const Exiv2::byte*>(exif.data()),
                                       static_cast<std::uint32_t>(exif.size()));
    return *order != Exiv2::invalidByteOrder;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string EssentialExif(const std::string& exif) {
  Exiv2::ExifData data;
  Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
  if (!DecodeExif(exif, &data, &order)) return {};
  try {
    // What a viewer needs to show the picture right; nothing here tells where, when or by
    // whom it was taken.
    Exiv2::ExifData kept;
    bool turned = false;
    for (const char* key : {"Exif.Image.Orientation", "Exif.Image.XResolution", "Exif.Image.YResolution",
                            "Exif.Image.ResolutionUnit"}) {
      auto it = data.findKey(Exiv2::ExifKey(key));
      if (it == data.end() || it->count() != 1) continue;
      if (it->key() == "Exif.Image.Orientation") {
        const long orientation = it->toLong();
        if (orientation < 2 || orientation > 8) continue;
        turned = true;
      }
      kept.add(*it);
    }
    // A density alone is what JFIF already says in a JPEG; without a turn to apply the
    // picture shows the same without EXIF.
    if (!turned) return {};
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, order, kept);
    return std::string(blob.begin(), blob.end());
  } catch (const std::exception&) {
    return {};
  }
}

bool EditExif(std::string* exif, const MetadataEdits& edits) {
  const bool turned = edits.orientation != 1;
  if (!turned) return true;
  Exiv2::ExifData data;
  Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
  if (!DecodeExif(*exif, &data, &order)) return false;
  try {
    data["Exif.Image.Orientation"] = static_cast<std::uint16_t>(1);
    Exiv2::ExifThumb(data).erase();
    for (const auto& [key, value] : {std::pair{"Exif.Photo.PixelXDimension", edits.width},
                                     std::pair{"Exif.Photo.PixelYDimension", edits.height}}) {
      auto it = data.findKey(Exiv2::ExifKey(key));
      if (it != data.end()) it->setValue(std::to_string(value));
    }
    // Exiv2 updates the block in place where the tags still fit (the maker's notes keep their
    // offsets) and writes a new one otherwise.
    std::string updated = *exif;
    Exiv2::Blob blob;
    const Exiv2::WriteMethod method =
        Exiv2::ExifParser::encode(blob, reinterpret_cast<const Exiv2::byte*>(updated.data()),
                                  static_cast<std::uint32_t>(updated.size()), order, data);
    if (method == Exiv2::wmIntrusive) updated.assign(blob.begin(), blob.end());
    exif->swap(updated);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool EditXmp(std::string* xmp, const MetadataEdits& edits) {
  if (edits.orientation == 1 || xmp->find("Orientation") == std::string::npos) return true;
  InitExiv2();
  std::lock_guard lock(XmpLock());
  try {
    Exiv2::XmpData data;
    if (Exiv2::XmpParser::decode(data, *xmp) != 0) return false;
    auto it = data.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
    if (it != data.end()) it->setValue("1");
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, data) != 0) return false;
    xmp->swap(packet);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vexilo::image
