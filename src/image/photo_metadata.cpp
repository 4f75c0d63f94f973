#include "image/photo_metadata.h"

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <exception>
#include <mutex>
#include <string_view>

namespace vexilo::image {
namespace {

constexpr std::string_view kExifId("Exif\0\0", 6);
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kExtendedXmpId("http://ns.adobe.com/xmp/extension/\0", 35);
constexpr std::string_view kIccId("ICC_PROFILE\0", 12);
constexpr std::string_view kMpfId("MPF\0", 4);
constexpr std::string_view kXmpKeyword("XML:com.adobe.xmp");
// The most a JPEG segment can carry after its length field.
constexpr std::size_t kMaxSegmentPayload = 65533;

bool StartsWith(const unsigned char* data, std::size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// ---- Exiv2 ----------------------------------------------------------------------------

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

// False when the EXIF is to be dropped.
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

// ---- JPEG segments ---------------------------------------------------------------------

struct Segment {
  unsigned char marker;
  std::size_t start;  // of the marker
  std::size_t size;   // marker, length and payload
  const unsigned char* payload;
  std::size_t payload_size;
};

// Visits the segments before the first scan; the offset where the walk stopped: the first
// scan's marker in a well-formed file.
template <class Visit>
std::size_t WalkJpegHead(const std::vector<unsigned char>& d, Visit visit) {
  std::size_t pos = 2;
  while (pos + 2 <= d.size()) {
    if (d[pos] != 0xFF) return pos;
    const unsigned char marker = d[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return pos;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      visit(Segment{marker, pos, 2, nullptr, 0});
      pos += 2;
      continue;
    }
    if (pos + 4 > d.size()) return pos;
    const std::size_t length = std::size_t{d[pos + 2]} << 8 | d[pos + 3];
    if (length < 2 || pos + 2 + length > d.size()) return pos;
    visit(Segment{marker, pos, 2 + length, d.data() + pos + 4, length - 2});
    pos += 2 + length;
  }
  return pos;
}

bool IsExifSegment(const Segment& s) { return s.marker == 0xE1 && StartsWith(s.payload, s.payload_size, {"Exif\0", 5}); }
bool IsXmpSegment(const Segment& s) { return s.marker == 0xE1 && StartsWith(s.payload, s.payload_size, kXmpId); }
bool IsExtendedXmpSegment(const Segment& s) {
  return s.marker == 0xE1 && StartsWith(s.payload, s.payload_size, kExtendedXmpId);
}
bool IsIccSegment(const Segment& s) { return s.marker == 0xE2 && StartsWith(s.payload, s.payload_size, kIccId); }
bool IsMpfSegment(const Segment& s) { return s.marker == 0xE2 && StartsWith(s.payload, s.payload_size, kMpfId); }

// Appends a piece to a bounded one; the piece is emptied for good when it grows too large.
void AppendBounded(std::string* piece, bool* too_large, const unsigned char* data, std::size_t size) {
  if (*too_large) return;
  if (piece->size() + size > kMaxMetadataBytes) {
    *too_large = true;
    piece->clear();
    return;
  }
  piece->append(reinterpret_cast<const char*>(data), size);
}

void AppendSegment(std::vector<unsigned char>* out, unsigned char marker, std::string_view id, const std::string& body) {
  const std::size_t length = 2 + id.size() + body.size();
  out->insert(out->end(), {0xFF, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
  out->insert(out->end(), id.begin(), id.end());
  out->insert(out->end(), body.begin(), body.end());
}

// The text that extended XMP segments carry, in the order they come.
std::string ExtendedXmpText(const std::string& segments) {
  std::string text;
  // Marker and length, the identifier, a 32-digit GUID, the full length and this part's offset.
  constexpr std::size_t kHeader = 4 + kExtendedXmpId.size() + 32 + 4 + 4;
  for (std::size_t at = 0; at + 4 <= segments.size();) {
    const std::size_t size = 2 + (std::size_t{static_cast<unsigned char>(segments[at + 2])} << 8 |
                                  static_cast<unsigned char>(segments[at + 3]));
    if (size >= kHeader && at + size <= segments.size()) text.append(segments, at + kHeader, size - kHeader);
    at += size;
  }
  return text;
}

// ---- PNG chunks ------------------------------------------------------------------------

std::uint32_t Read32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

void Put32(std::vector<unsigned char>* out, std::uint32_t value) {
  out->insert(out->end(), {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                           static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)});
}

struct Chunk {
  std::string_view type;
  std::size_t start;  // of the length field
  std::size_t size;   // length, type, data and CRC
  const unsigned char* data;
  std::size_t data_size;
};

// Visits the chunks up to IEND; false when the file ends or breaks off before it.
template <class Visit>
bool WalkPng(const std::vector<unsigned char>& d, Visit visit) {
  std::size_t pos = 8;
  while (pos + 12 <= d.size()) {
    const std::size_t length = Read32(d.data() + pos);
    if (length > d.size() - pos - 12) return false;
    const Chunk chunk{std::string_view(reinterpret_cast<const char*>(d.data() + pos + 4), 4), pos, length + 12,
                      d.data() + pos + 8, length};
    visit(chunk);
    if (chunk.type == "IEND") return true;
    pos += length + 12;
  }
  return false;
}

bool IsColourChunk(std::string_view type) {
  return type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM";
}

bool IsTextChunk(std::string_view type) { return type == "tEXt" || type == "zTXt" || type == "iTXt"; }

std::string_view Keyword(const Chunk& chunk) {
  const void* end = std::memchr(chunk.data, 0, std::min<std::size_t>(chunk.data_size, 80));
  if (end == nullptr) return {};
  return {reinterpret_cast<const char*>(chunk.data), static_cast<std::size_t>(static_cast<const unsigned char*>(end) - chunk.data)};
}

// Text chunks that hold EXIF or XMP in a form this file does not read: ImageMagick's raw
// profiles and XMP in a chunk other than iTXt.
bool IsUnreadMetadata(const Chunk& chunk) {
  if (!IsTextChunk(chunk.type)) return false;
  std::string_view keyword = Keyword(chunk);
  return keyword.rfind("Raw profile type", 0) == 0 || (keyword == kXmpKeyword && chunk.type != "iTXt");
}

// zlib data inflated up to the metadata bound; false when it is broken or larger.
bool InflateBounded(const unsigned char* data, std::size_t size, std::string* out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uInt>(size);
  out->resize(kMaxMetadataBytes + 1);
  stream.next_out = reinterpret_cast<unsigned char*>(out->data());
  stream.avail_out = static_cast<uInt>(out->size());
  const int status = inflate(&stream, Z_FINISH);
  const std::size_t produced = out->size() - stream.avail_out;
  inflateEnd(&stream);
  out->resize(produced);
  return status == Z_STREAM_END && produced <= kMaxMetadataBytes;
}

// The packet of an iTXt "XML:com.adobe.xmp" chunk; false when it cannot be read.
bool ReadXmpChunk(const Chunk& chunk, std::string* packet) {
  std::size_t at = kXmpKeyword.size() + 1;
  if (chunk.data_size < at + 2) return false;
  const bool compressed = chunk.data[at] != 0;
  at += 2;
  for (int skipped = 0; skipped < 2; ++skipped) {  // the language tag and the translated keyword
    const void* end = std::memchr(chunk.data + at, 0, chunk.data_size - at);
    if (end == nullptr) return false;
    at = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - chunk.data) + 1;
  }
  if (compressed) return InflateBounded(chunk.data + at, chunk.data_size - at, packet);
  if (chunk.data_size - at > kMaxMetadataBytes) return false;
  packet->assign(reinterpret_cast<const char*>(chunk.data + at), chunk.data_size - at);
  return true;
}

void AppendChunk(std::vector<unsigned char>* out, const char* type, std::string_view head, const std::string& body) {
  Put32(out, static_cast<std::uint32_t>(head.size() + body.size()));
  const std::size_t crc_from = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), head.begin(), head.end());
  out->insert(out->end(), body.begin(), body.end());
  Put32(out, static_cast<std::uint32_t>(crc32(0, out->data() + crc_from, static_cast<uInt>(out->size() - crc_from))));
}

}  // namespace

PhotoMetadata ReadJpegMetadata(const std::vector<unsigned char>& jpeg) {
  PhotoMetadata meta;
  bool exif_seen = false, xmp_seen = false, extended_too_large = false, colour_too_large = false;
  WalkJpegHead(jpeg, [&](const Segment& s) {
    if (IsExifSegment(s)) {
      // The first one is what the orientation was read from; another may hold what is not read.
      if (exif_seen || !StartsWith(s.payload, s.payload_size, kExifId)) {
        meta.unread = true;
      } else {
        meta.exif.assign(reinterpret_cast<const char*>(s.payload) + kExifId.size(), s.payload_size - kExifId.size());
      }
      exif_seen = true;
    } else if (IsXmpSegment(s)) {
      if (xmp_seen) meta.unread = true;
      if (!xmp_seen) meta.xmp.assign(reinterpret_cast<const char*>(s.payload) + kXmpId.size(), s.payload_size - kXmpId.size());
      xmp_seen = true;
    } else if (IsExtendedXmpSegment(s)) {
      AppendBounded(&meta.extended_xmp, &extended_too_large, jpeg.data() + s.start, s.size);
    } else if (IsIccSegment(s)) {
      AppendBounded(&meta.colour, &colour_too_large, jpeg.data() + s.start, s.size);
    }
  });
  // Dropped for its size, it may still have held a location.
  if (extended_too_large) meta.unread = true;
  return meta;
}

PhotoMetadata ReadPngMetadata(const std::vector<unsigned char>& png) {
  PhotoMetadata meta;
  bool idat_seen = false, exif_seen = false, xmp_seen = false, colour_too_large = false;
  WalkPng(png, [&](const Chunk& c) {
    if (c.type == "IDAT") {
      idat_seen = true;
    } else if (IsColourChunk(c.type)) {
      // Colour chunks count only before the image data.
      if (!idat_seen) AppendBounded(&meta.colour, &colour_too_large, png.data() + c.start, c.size);
    } else if (c.type == "eXIf") {
      if (exif_seen || c.data_size > kMaxMetadataBytes) {
        meta.unread = true;
      } else {
        meta.exif.assign(reinterpret_cast<const char*>(c.data), c.data_size);
      }
      exif_seen = true;
    } else if (c.type == "iTXt" && Keyword(c) == kXmpKeyword) {
      if (xmp_seen || !ReadXmpChunk(c, &meta.xmp)) {
        meta.unread = true;
        if (!xmp_seen) meta.xmp.clear();
      }
      xmp_seen = true;
    } else if (IsUnreadMetadata(c)) {
      meta.unread = true;
    }
  });
  return meta;
}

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

std::size_t JpegEnd(const std::vector<unsigned char>& d) {
  const std::size_t n = d.size();
  std::size_t pos = 2;
  while (pos + 2 <= n) {
    if (d[pos] != 0xFF) return n;
    const unsigned char marker = d[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xD9) return pos + 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (pos + 4 > n) return n;
    const std::size_t length = std::size_t{d[pos + 2]} << 8 | d[pos + 3];
    if (length < 2 || pos + 2 + length > n) return n;
    pos += 2 + length;
    if (marker != 0xDA) continue;
    // The coded data of a scan runs to the next marker: a 0xFF not followed by a stuffed zero
    // or a restart marker.
    while (true) {
      const void* ff = std::memchr(d.data() + pos, 0xFF, n - pos);
      if (ff == nullptr) return n;
      pos = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - d.data());
      if (pos + 1 >= n) return n;
      const unsigned char next = d[pos + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos += 2;
      } else if (next == 0xFF) {
        ++pos;
      } else {
        break;
      }
    }
  }
  return n;
}

std::vector<unsigned char> WithJpegMetadata(const std::vector<unsigned char>& jpeg, const PhotoMetadata& meta,
                                            std::size_t end) {
  const bool cut = end < jpeg.size();
  std::vector<Segment> kept;
  const std::size_t scan = WalkJpegHead(jpeg, [&](const Segment& s) {
    if (IsExifSegment(s) || IsXmpSegment(s) || IsExtendedXmpSegment(s) || IsIccSegment(s)) return;
    if (cut && IsMpfSegment(s)) return;
    kept.push_back(s);
  });
  // Segments that could not be followed to the image data may hide anything.
  if (scan + 2 > end || jpeg[scan] != 0xFF || jpeg[scan + 1] != 0xDA) return {};

  std::vector<unsigned char> out;
  out.reserve(end + meta.exif.size() + meta.xmp.size() + meta.extended_xmp.size() + meta.colour.size() + 64);
  out.insert(out.end(), {0xFF, 0xD8});
  auto put = [&](const Segment& s) { out.insert(out.end(), jpeg.begin() + s.start, jpeg.begin() + s.start + s.size); };
  std::size_t next = 0;
  // JFIF asks for its segment right after SOI.
  if (!kept.empty() && kept[0].marker == 0xE0 && StartsWith(kept[0].payload, kept[0].payload_size, {"JFIF\0", 5})) {
    put(kept[next++]);
  }
  if (!meta.exif.empty() && kExifId.size() + meta.exif.size() <= kMaxSegmentPayload) {
    AppendSegment(&out, 0xE1, kExifId, meta.exif);
  }
  if (!meta.xmp.empty() && kXmpId.size() + meta.xmp.size() <= kMaxSegmentPayload) {
    AppendSegment(&out, 0xE1, kXmpId, meta.xmp);
  }
  out.insert(out.end(), meta.extended_xmp.begin(), meta.extended_xmp.end());
  out.insert(out.end(), meta.colour.begin(), meta.colour.end());
  for (; next < kept.size(); ++next) put(kept[next]);
  out.insert(out.end(), jpeg.begin() + scan, jpeg.begin() + end);
  return out;
}

std::vector<unsigned char> WithPngMetadata(const std::vector<unsigned char>& png, const PhotoMetadata& meta) {
  std::vector<unsigned char> out;
  out.reserve(png.size() + meta.exif.size() + meta.xmp.size() + meta.colour.size() + 64);
  out.insert(out.end(), png.begin(), png.begin() + std::min<std::size_t>(8, png.size()));
  const bool whole = WalkPng(png, [&](const Chunk& c) {
    if (IsColourChunk(c.type) || c.type == "eXIf" || (c.type == "iTXt" && Keyword(c) == kXmpKeyword) ||
        IsUnreadMetadata(c)) {
      return;
    }
    out.insert(out.end(), png.begin() + c.start, png.begin() + c.start + c.size);
    if (c.type != "IHDR") return;
    out.insert(out.end(), meta.colour.begin(), meta.colour.end());
    if (!meta.exif.empty()) AppendChunk(&out, "eXIf", {}, meta.exif);
    // Keyword, no compression, no language, no translated keyword.
    if (!meta.xmp.empty()) AppendChunk(&out, "iTXt", std::string_view("XML:com.adobe.xmp\0\0\0\0\0", 22), meta.xmp);
  });
  if (!whole) return {};
  return out;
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
