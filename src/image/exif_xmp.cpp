#include "image/exif_xmp.h"

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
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

// EXIF's GPS IFD and the pointer to it; every GPS property of XMP lies in the EXIF schema.
bool IsLocationKey(const std::string& key) {
  return key.rfind("Exif.GPSInfo.", 0) == 0 || key == "Exif.Image.GPSTag" || key.rfind("Xmp.exif.GPS", 0) == 0;
}

template <class Datum>
bool IsLocation(const Datum& datum) {
  return IsLocationKey(datum.key());
}

}  // namespace

bool ExifHasLocation(const std::string& exif) {
  Exiv2::ExifData data;
  Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
  if (!DecodeExif(exif, &data, &order)) return true;
  for (const Exiv2::Exifdatum& datum : data) {
    if (IsLocation(datum)) return true;
  }
  return false;
}

bool XmpHasLocation(const std::string& xmp) {
  if (xmp.find("GPS") == std::string::npos) return false;
  InitExiv2();
  std::lock_guard lock(XmpLock());
  try {
    Exiv2::XmpData data;
    if (Exiv2::XmpParser::decode(data, xmp) != 0) return true;
    for (const Exiv2::Xmpdatum& datum : data) {
      if (IsLocation(datum)) return true;
    }
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

bool EditExif(std::string* exif, const MetadataEdits& edits) {
  const bool turned = edits.orientation != 1;
  if (!turned && !(edits.drop_location && ExifHasLocation(*exif))) return true;
  Exiv2::ExifData data;
  Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
  if (!DecodeExif(*exif, &data, &order)) return false;
  try {
    if (edits.drop_location) {
      for (auto it = data.begin(); it != data.end();) it = IsLocation(*it) ? data.erase(it) : std::next(it);
    }
    if (turned) {
      data["Exif.Image.Orientation"] = static_cast<std::uint16_t>(1);
      Exiv2::ExifThumb(data).erase();
      for (const auto& [key, value] : {std::pair{"Exif.Photo.PixelXDimension", edits.width},
                                       std::pair{"Exif.Photo.PixelYDimension", edits.height}}) {
        auto it = data.findKey(Exiv2::ExifKey(key));
        if (it != data.end()) it->setValue(std::to_string(value));
      }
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
  const bool location = edits.drop_location && xmp->find("GPS") != std::string::npos;
  const bool turned = edits.orientation != 1 && xmp->find("Orientation") != std::string::npos;
  if (!location && !turned) return true;
  InitExiv2();
  std::lock_guard lock(XmpLock());
  try {
    Exiv2::XmpData data;
    if (Exiv2::XmpParser::decode(data, *xmp) != 0) return false;
    if (location) {
      for (auto it = data.begin(); it != data.end();) it = IsLocation(*it) ? data.erase(it) : std::next(it);
    }
    if (turned) {
      auto it = data.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
      if (it != data.end()) it->setValue("1");
    }
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, data) != 0) return false;
    xmp->swap(packet);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The chunks of the WebP format; anything else is metadata that no reader shows and that may
// hold a location (ImageMagick writes its XMP under "XMP\0", which Exiv2 does not read).
bool IsWebpChunk(const unsigned char* fourcc) {
  static const char* const kKnown[] = {"VP8 ", "VP8L", "VP8X", "ALPH", "ANIM", "ANMF", "ICCP", "EXIF", "XMP "};
  for (const char* known : kKnown) {
    if (std::memcmp(fourcc, known, 4) == 0) return true;
  }
  return false;
}

// Leaves out the chunks of other kinds (all when `keep` is false, else none) and tells whether
// there were any; false also when the RIFF structure cannot be followed.
bool OtherWebpChunks(const std::vector<unsigned char>& webp, std::vector<unsigned char>* kept, bool* broken) {
  bool found = false;
  *broken = false;
  if (kept != nullptr) kept->assign(webp.begin(), webp.begin() + 12);
  std::size_t pos = 12;
  while (pos + 8 <= webp.size()) {
    const std::size_t size = std::size_t{webp[pos + 4]} | std::size_t{webp[pos + 5]} << 8 |
                             std::size_t{webp[pos + 6]} << 16 | std::size_t{webp[pos + 7]} << 24;
    const std::size_t whole = 8 + size + (size & 1);
    if (whole > webp.size() - pos) {
      *broken = true;
      return found;
    }
    if (IsWebpChunk(webp.data() + pos)) {
      if (kept != nullptr) kept->insert(kept->end(), webp.begin() + pos, webp.begin() + pos + whole);
    } else {
      found = true;
    }
    pos += whole;
  }
  if (kept != nullptr) {
    const std::size_t riff = kept->size() - 8;
    for (int i = 0; i < 4; ++i) (*kept)[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
  }
  return found;
}

}  // namespace

std::string WebpWithoutLocation(const std::vector<unsigned char>& webp, std::vector<unsigned char>* out) {
  bool broken = false;
  const bool other_chunks = OtherWebpChunks(webp, nullptr, &broken);
  if (broken) return "webp: chunks cannot be followed";
  InitExiv2();
  // Reading and writing the file parse and write its XMP.
  std::lock_guard lock(XmpLock());
  try {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(webp.data(), static_cast<long>(webp.size()));
    image->readMetadata();
    bool found = false;
    Exiv2::ExifData& exif = image->exifData();
    for (auto it = exif.begin(); it != exif.end();) {
      const bool location = IsLocationKey(it->key());
      found = found || location;
      it = location ? exif.erase(it) : std::next(it);
    }
    // The packet is edited as in a JPEG or PNG and written as it is: Exiv2 would write back
    // the packet it read.
    std::string packet = image->xmpPacket();
    if (!packet.empty() && XmpHasLocation(packet)) {
      found = true;
      MetadataEdits edits;
      edits.drop_location = true;
      if (!EditXmp(&packet, edits)) packet.clear();
      image->clearXmpData();
      image->clearXmpPacket();
      if (!packet.empty()) image->setXmpPacket(packet);
      image->writeXmpFromPacket(true);
    }
    if (!found && !other_chunks) return {};
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    if (io.open() != 0) return "webp: the rewritten file cannot be read";
    std::vector<unsigned char> written(io.size());
    const long got = io.read(written.data(), static_cast<long>(written.size()));
    io.close();
    if (got != static_cast<long>(written.size())) return "webp: the rewritten file cannot be read";
    OtherWebpChunks(written, out, &broken);
    if (broken) {
      out->clear();
      return "webp: the rewritten file's chunks cannot be followed";
    }
    return {};
  } catch (const std::exception& e) {
    out->clear();
    return std::string("webp: ") + e.what();
  }
}

}  // namespace vexilo::image
