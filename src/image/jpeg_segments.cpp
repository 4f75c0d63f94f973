#include "image/photo_metadata.h"

#include <cstring>
#include <string_view>

#include "image/metadata_pieces.h"

namespace vexilo::image {
namespace {

constexpr std::string_view kExifId("Exif\0\0", 6);
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kExtendedXmpId("http://ns.adobe.com/xmp/extension/\0", 35);
constexpr std::string_view kIccId("ICC_PROFILE\0", 12);
constexpr std::string_view kMpfId("MPF\0", 4);
// The most a JPEG segment can carry after its length field.
constexpr std::size_t kMaxSegmentPayload = 65533;

bool StartsWith(const unsigned char* data, std::size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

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

void AppendSegment(std::vector<unsigned char>* out, unsigned char marker, std::string_view id, const std::string& body) {
  const std::size_t length = 2 + id.size() + body.size();
  out->insert(out->end(), {0xFF, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
  out->insert(out->end(), id.begin(), id.end());
  out->insert(out->end(), body.begin(), body.end());
}

}  // namespace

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

}  // namespace vexilo::image
