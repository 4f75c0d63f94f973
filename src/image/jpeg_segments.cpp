#include "image/photo_metadata.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "image/exif_xmp.h"

namespace vexilo::image {
namespace {

constexpr std::string_view kExifId("Exif\0\0", 6);
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kIccId("ICC_PROFILE\0", 12);
constexpr std::string_view kMpfId("MPF\0", 4);
constexpr std::string_view kJfifId("JFIF\0", 5);
constexpr std::string_view kAdobeId("Adobe", 5);
// The most a JPEG segment can carry after its length field.
constexpr std::size_t kMaxSegmentPayload = 65533;
// JFIF's fields up to its thumbnail: identifier, version, units, densities, thumbnail size.
constexpr std::size_t kJfifFieldBytes = 14;

bool StartsWith(const unsigned char* data, std::size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

struct Segment {
  unsigned char marker;
  std::size_t start;  // of the marker
  std::size_t size;   // marker, length and payload
  const unsigned char* payload;
  std::size_t payload_size;

  bool Is(unsigned char m, std::string_view id) const { return marker == m && StartsWith(payload, payload_size, id); }
  bool IsMetadata() const { return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE; }  // APPn, COM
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

// The offset of the marker that ends a scan's coded data which starts at `pos`: a 0xFF not
// followed by a stuffed zero or a restart marker. The file's size when there is none.
std::size_t ScanDataEnd(const std::vector<unsigned char>& d, std::size_t pos) {
  const std::size_t n = d.size();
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
      return pos;
    }
  }
}

// Visits every piece of the image after SOI, in order, as (marker, start, size): segments
// whole, a scan's header with its coded data, fill bytes, markers without a length, EOI. The
// offset just past EOI; the file's size when the coded data runs to the end without one (a cut
// file); nothing when a segment cannot be walked, since what follows it is then no known part.
template <class Visit>
std::optional<std::size_t> WalkJpeg(const std::vector<unsigned char>& d, Visit visit) {
  const std::size_t n = d.size();
  std::size_t pos = 2;
  while (pos < n) {
    if (pos + 2 > n || d[pos] != 0xFF) return std::nullopt;
    const unsigned char marker = d[pos + 1];
    if (marker == 0xFF) {  // fill byte
      visit(marker, pos, 1);
      ++pos;
      continue;
    }
    if (marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      visit(marker, pos, 2);
      if (marker == 0xD9) return pos + 2;
      pos += 2;
      continue;
    }
    if (pos + 4 > n) return std::nullopt;
    const std::size_t length = std::size_t{d[pos + 2]} << 8 | d[pos + 3];
    if (length < 2 || pos + 2 + length > n) return std::nullopt;
    std::size_t end = pos + 2 + length;
    if (marker == 0xDA) end = ScanDataEnd(d, end);
    visit(marker, pos, end - pos);
    pos = end;
  }
  return n;
}

bool ReachesScan(const std::vector<unsigned char>& d, std::size_t scan) {
  return scan + 2 <= d.size() && d[scan] == 0xFF && d[scan + 1] == 0xDA;
}

void AppendSegment(std::vector<unsigned char>* out, unsigned char marker, std::string_view id, std::string_view body) {
  const std::size_t length = 2 + id.size() + body.size();
  out->insert(out->end(), {0xFF, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
  out->insert(out->end(), id.begin(), id.end());
  out->insert(out->end(), body.begin(), body.end());
}

void AppendWhole(std::string* piece, const std::vector<unsigned char>& d, const Segment& s) {
  piece->append(reinterpret_cast<const char*>(d.data() + s.start), s.size);
}

}  // namespace

PhotoMetadata ReadJpegMetadata(const std::vector<unsigned char>& jpeg) {
  PhotoMetadata meta;
  bool exif_seen = false, xmp_seen = false, jfif_seen = false;
  WalkJpegHead(jpeg, [&](const Segment& s) {
    if (!s.IsMetadata()) return;  // it codes the pixels, which the encoder writes anew
    if (s.Is(0xE1, kExifId) && !exif_seen) {
      // The first one is the one readers show and the orientation was read from; it is edited.
      exif_seen = true;
      meta.exif.assign(reinterpret_cast<const char*>(s.payload) + kExifId.size(), s.payload_size - kExifId.size());
    } else if (s.Is(0xE1, kXmpId) && !xmp_seen) {
      xmp_seen = true;
      meta.xmp.assign(reinterpret_cast<const char*>(s.payload) + kXmpId.size(), s.payload_size - kXmpId.size());
    } else if (s.Is(0xE2, kIccId)) {
      AppendWhole(&meta.colour, jpeg, s);
    } else if (s.Is(0xE0, kJfifId) && !jfif_seen) {
      jfif_seen = true;
      AppendWhole(&meta.jfif, jpeg, s);
    } else if (s.Is(0xE2, kMpfId) || s.Is(0xEE, kAdobeId)) {
      // The multi-picture index points at pictures after the end, which a rewritten file does
      // not have; Adobe's colour transform is the encoder's to write.
    } else {
      AppendWhole(&meta.other, jpeg, s);
    }
  });
  return meta;
}

std::optional<std::size_t> JpegEnd(const std::vector<unsigned char>& d) {
  return WalkJpeg(d, [](unsigned char, std::size_t, std::size_t) {});
}

std::vector<unsigned char> WithJpegMetadata(const std::vector<unsigned char>& jpeg, const PhotoMetadata& meta) {
  std::vector<Segment> coding;
  std::optional<Segment> own_jfif;
  const std::size_t scan = WalkJpegHead(jpeg, [&](const Segment& s) {
    if (!s.IsMetadata() || s.Is(0xEE, kAdobeId)) coding.push_back(s);
    if (!own_jfif && s.Is(0xE0, kJfifId)) own_jfif = s;
  });
  if (!ReachesScan(jpeg, scan)) return {};

  std::vector<unsigned char> out;
  out.reserve(jpeg.size() + meta.exif.size() + meta.xmp.size() + meta.colour.size() + meta.jfif.size() +
              meta.other.size() + 64);
  out.insert(out.end(), {0xFF, 0xD8});
  auto put = [&](const Segment& s) { out.insert(out.end(), jpeg.begin() + s.start, jpeg.begin() + s.start + s.size); };
  // JFIF asks for its segment right after SOI; the photo's own carries its density.
  if (!meta.jfif.empty()) {
    out.insert(out.end(), meta.jfif.begin(), meta.jfif.end());
  } else if (own_jfif) {
    put(*own_jfif);
  }
  if (!meta.exif.empty() && kExifId.size() + meta.exif.size() <= kMaxSegmentPayload) {
    AppendSegment(&out, 0xE1, kExifId, meta.exif);
  }
  if (!meta.xmp.empty() && kXmpId.size() + meta.xmp.size() <= kMaxSegmentPayload) {
    AppendSegment(&out, 0xE1, kXmpId, meta.xmp);
  }
  out.insert(out.end(), meta.colour.begin(), meta.colour.end());
  out.insert(out.end(), meta.other.begin(), meta.other.end());
  for (const Segment& s : coding) put(s);
  out.insert(out.end(), jpeg.begin() + scan, jpeg.end());
  return out;
}

Error JpegForSending(const std::vector<unsigned char>& jpeg, std::vector<unsigned char>* out) {
  out->clear();
  std::vector<unsigned char> sent;
  sent.reserve(jpeg.size());
  sent.insert(sent.end(), {0xFF, 0xD8});
  bool exif_seen = false;
  const std::size_t scan = WalkJpegHead(jpeg, [&](const Segment& s) {
    auto put = [&] { sent.insert(sent.end(), jpeg.begin() + s.start, jpeg.begin() + s.start + s.size); };
    if (!s.IsMetadata() || s.Is(0xE2, kIccId) || s.Is(0xEE, kAdobeId)) {
      put();  // the coded pixels, their colour profile and colour transform
    } else if (s.Is(0xE0, kJfifId) && s.payload_size >= kJfifFieldBytes) {
      // The density, without the thumbnail that may follow it.
      std::string fields(reinterpret_cast<const char*>(s.payload) + kJfifId.size(), kJfifFieldBytes - kJfifId.size());
      fields[fields.size() - 2] = fields[fields.size() - 1] = '\0';
      if (s.payload_size == kJfifFieldBytes) {
        put();
      } else {
        AppendSegment(&sent, 0xE0, kJfifId, fields);
      }
    } else if (s.Is(0xE1, kExifId) && !exif_seen) {
      exif_seen = true;
      const std::string essential = EssentialExif(
          std::string(reinterpret_cast<const char*>(s.payload) + kExifId.size(), s.payload_size - kExifId.size()));
      if (!essential.empty() && kExifId.size() + essential.size() <= kMaxSegmentPayload) {
        AppendSegment(&sent, 0xE1, kExifId, essential);
      }
    }
  });
  if (!ReachesScan(jpeg, scan)) return Error("jpeg: segments cannot be followed");
  // The scans and the tables between them, without what a writer put between the scans of a
  // progressive file; nothing after the end. A segment the walk cannot pass may hide anything
  // behind it (another picture with its EXIF), so the file is not sent at all.
  const std::optional<std::size_t> end = WalkJpeg(jpeg, [&](unsigned char marker, std::size_t start, std::size_t size) {
    if (start < scan) return;
    const bool metadata = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
    if (!metadata) sent.insert(sent.end(), jpeg.begin() + start, jpeg.begin() + start + size);
  });
  if (!end) return Error("jpeg: segments cannot be followed");
  if (sent != jpeg) out->swap(sent);
  return {};
}

}  // namespace vexilo::image
