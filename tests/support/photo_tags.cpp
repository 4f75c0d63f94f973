/*
 * Builds photo metadata byte by byte and reads it back out of finished images. Some functions make
 * bare payloads (Exif as a little-endian TIFF block, XMP, ICC), others wrap them in JPEG segments
 * or PNG chunks and insert them into an existing image, and the readers walk the same structures.
 * MakeExif appends each directory before the one that points to it, because a pointer needs a
 * known offset, and fills in the header's offset last. JPEG and PNG lengths are big-endian, unlike
 * the TIFF fields.
 */
#include "photo_tags.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vexilo::test {
namespace {

// Low byte first: 0x0112 is appended as 12 01.
void Put16(std::string* out, std::uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8 & 0xFF));
}
void Put32(std::string* out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
std::string Le16(std::uint32_t v) {
  std::string s;
  Put16(&s, v);
  return s;
}
std::string Le32(std::uint32_t v) {
  std::string s;
  Put32(&s, v);
  return s;
}
// Each number becomes a fraction over 1, eight bytes long, so three of them take 24 bytes.
std::string Rationals(std::initializer_list<std::uint32_t> numerators) {
  std::string s;
  for (std::uint32_t n : numerators) s += Le32(n) + Le32(1);
  return s;
}

// One directory entry before layout. The count is in units of the type, not bytes: three rationals
// have count 3 and a 24-byte value. The value is already encoded little-endian.
struct Tag {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string value;
};
constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5;
// The count includes the closing NUL: "N" has count 2 and the bytes 4E 00.
Tag Ascii(std::uint16_t tag, const std::string& text) { return {tag, kAscii, std::uint32_t(text.size() + 1), text + '\0'}; }

// Appends an IFD with its out-of-line values after it; its offset.
std::uint32_t AddIfd(std::string* tiff, std::vector<Tag> tags, std::uint32_t next) {
  // TIFF wants entries in ascending tag order; sorting here lets callers add optional tags in any
  // order.
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  // Directories start on an even offset, as TIFF requires.
  if (tiff->size() % 2) tiff->push_back('\0');
  const auto at = static_cast<std::uint32_t>(tiff->size());
  // Values follow the 2-byte count, 12 bytes per entry and the 4-byte link to the next directory.
  // Two tags at offset 8 put the first value at 8 + 2 + 24 + 4 = 38.
  std::uint32_t data_at = at + 2 + 12 * std::uint32_t(tags.size()) + 4;
  std::string entries, data;
  Put16(&entries, std::uint32_t(tags.size()));
  for (const Tag& t : tags) {
    Put16(&entries, t.tag);
    Put16(&entries, t.type);
    Put32(&entries, t.count);
    // Up to four bytes sit in the entry itself, padded with zeros on the right; a longer value
    // goes after the directory and the entry holds its offset.
    if (t.value.size() <= 4) {
      entries += t.value + std::string(4 - t.value.size(), '\0');
    } else {
      Put32(&entries, data_at + std::uint32_t(data.size()));
      data += t.value;
      // Keeps the next value on an even offset; the padding is not part of the entry's count.
      if (data.size() % 2) data.push_back('\0');
    }
  }
  Put32(&entries, next);
  *tiff += entries + data;
  return at;
}

// The casts stop bytes from 0x80 up from being sign-extended. Both bytes must exist; there is no
// range check here.
std::uint16_t Get16(const std::string& s, std::size_t at) {
  return std::uint16_t(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t Get32(const std::string& s, std::size_t at) { return Get16(s, at) | std::uint32_t(Get16(s, at + 2)) << 16; }
std::uint16_t Get16Be(const std::string& s, std::size_t at) {
  return std::uint16_t(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}
std::uint32_t Get32Be(const std::string& s, std::size_t at) { return std::uint32_t(Get16Be(s, at)) << 16 | Get16Be(s, at + 2); }

// The length covers its own two bytes but not the marker, so a 10-byte payload has length 12. It
// is a 16-bit field, which limits a payload to 65533 bytes.
std::string Segment(unsigned char marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} +
         payload;
}

// Reads one IFD of a little-endian TIFF; its next IFD's offset, 0 when none or unreadable.
std::uint32_t ReadIfd(const std::string& tiff, std::uint32_t at, std::map<std::uint16_t, std::string>* tags, bool* ok) {
  // The comma expression clears *ok and returns 0 in one step. *ok is never set to true here, so
  // one flag can gather the result of several reads.
  if (at == 0 || at + 2 > tiff.size()) return *ok = false, 0;
  const std::uint16_t count = Get16(tiff, at);
  if (at + 2 + 12 * std::size_t(count) + 4 > tiff.size()) return *ok = false, 0;
  // Bytes per value, indexed by TIFF type: a short (3) takes 2, a rational (5) takes 8. Types from
  // 13 up are counted as one byte each.
  static const int kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t e = at + 2 + 12 * std::size_t(i);
    const std::uint16_t type = Get16(tiff, e + 2);
    const std::size_t size = (type < 13 ? kSizes[type] : 1) * std::size_t(Get32(tiff, e + 4));
    // The mirror of AddIfd's choice: one short is 2 bytes and is read from the entry at e + 8,
    // three rationals are 24 bytes and are read from the offset stored there.
    const std::size_t value_at = size <= 4 ? e + 8 : Get32(tiff, e + 8);
    if (value_at + size > tiff.size()) return *ok = false, 0;
    (*tags)[Get16(tiff, e)] = tiff.substr(value_at, size);
  }
  return Get32(tiff, at + 2 + 12 * std::size_t(count));
}

}  // namespace

std::string MakeExif(const ExifTags& t) {
  // The byte order mark and the number 42, then four zero bytes that hold IFD0's place until its
  // offset is known.
  std::string tiff("II*\0\0\0\0\0", 8);
  std::vector<Tag> exif_tags = {Ascii(0x9003, t.date_time_original)};
  // The width alone decides whether both dimensions are written.
  if (t.pixel_width > 0) {
    exif_tags.push_back({0xA002, kLong, 1, Le32(t.pixel_width)});
    exif_tags.push_back({0xA003, kLong, 1, Le32(t.pixel_height)});
  }
  const std::uint32_t exif_ifd = AddIfd(&tiff, exif_tags, 0);
  std::vector<Tag> ifd0 = {Ascii(0x010F, t.make), Ascii(0x0110, t.model), {0x8769, kLong, 1, Le32(exif_ifd)}};
  if (t.orientation > 0) ifd0.push_back({0x0112, kShort, 1, Le16(t.orientation)});
  if (t.gps) {
    // The position is 48 degrees 8 minutes north, 11 degrees 34 minutes east, each as degrees,
    // minutes and seconds.
    const std::uint32_t gps_ifd = AddIfd(&tiff,
                                         {{0x0000, kByte, 4, std::string("\x02\x03\x00\x00", 4)},
                                          Ascii(0x0001, "N"),
                                          {0x0002, kRational, 3, Rationals({48, 8, 0})},
                                          Ascii(0x0003, "E"),
                                          {0x0004, kRational, 3, Rationals({11, 34, 0})}},
                                         0);
    ifd0.push_back({0x8825, kLong, 1, Le32(gps_ifd)});
  }
  std::uint32_t ifd1 = 0;
  if (t.thumbnail) {
    // Any bytes serve as the thumbnail's JPEG here: only its presence is looked at.
    const std::string thumb = std::string("\xFF\xD8\xFF\xD9", 4);
    const auto thumb_at = static_cast<std::uint32_t>(tiff.size());
    tiff += thumb;
    // IFD1 describes the thumbnail: compression 6 means JPEG, and the other two tags give its
    // offset and length. It must exist before IFD0, which links to it.
    ifd1 = AddIfd(&tiff,
                  {{0x0103, kShort, 1, Le16(6)},
                   {0x0201, kLong, 1, Le32(thumb_at)},
                   {0x0202, kLong, 1, Le32(std::uint32_t(thumb.size()))}},
                  0);
  }
  const std::uint32_t ifd0_at = AddIfd(&tiff, ifd0, ifd1);
  // Bytes 4 to 7 of the header now point to IFD0, the last directory appended.
  std::memcpy(tiff.data() + 4, Le32(ifd0_at).data(), 4);
  return tiff;
}

// Writes the properties as attributes of one rdf:Description, where XmpPacket writes all but the
// orientation as child elements. "48,8.0N" stands for 48 degrees and 8.0 minutes north.
std::string MakeXmp(bool gps, int orientation) {
  std::string xmp =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "   xmp:CreatorTool=\"TestCam Firmware 1.0\"\n"
      "   tiff:Orientation=\"" + std::to_string(orientation) + "\"";
  if (gps) xmp += "\n   exif:GPSLatitude=\"48,8.0N\"\n   exif:GPSLongitude=\"11,34.0E\"";
  xmp += "/>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  return xmp;
}

std::string MakeExifWithGpsLinkedFrom(GpsLink link) {
  // Laid out by hand: IFD0 (orientation, and the Exif IFD's pointer when it links the GPS
  // directory), the linking IFD, the GPS IFD, then the latitude's rationals.
  const bool from_exif = link == GpsLink::kFromExifIfd;
  const std::uint32_t ifd0_entries = from_exif ? 2 : 1;
  // Linked from the Exif IFD, the offsets are 8, 38, 56 and 86; linked from IFD1, IFD0 has one
  // entry less and they are 8, 26, 44 and 74. The appends below must keep to this order and these
  // sizes.
  const std::uint32_t ifd0 = 8, linking = ifd0 + 2 + 12 * ifd0_entries + 4, gps = linking + 2 + 12 + 4,
                      latitude = gps + 2 + 12 * 2 + 4;
  // Writing the value as 32 bits also suits shorter types, since little-endian order puts the low
  // bytes first: 'N' with count 2 becomes 4E 00, the letter and its NUL.
  auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return Le16(tag) + Le16(type) + Le32(count) + Le32(value);
  };
  std::string tiff = std::string("II*\0", 4) + Le32(ifd0);
  tiff += Le16(static_cast<std::uint16_t>(ifd0_entries)) + entry(0x0112, 3, 1, 6);
  if (from_exif) tiff += entry(0x8769, 4, 1, linking);
  tiff += Le32(from_exif ? 0 : linking);  // IFD1 follows IFD0
  tiff += Le16(1) + entry(0x8825, 4, 1, gps) + Le32(0);
  tiff += Le16(2) + entry(0x0001, 2, 2, 'N') + entry(0x0002, 5, 3, latitude) + Le32(0);
  // The longitude is left out; these 24 bytes start exactly at the latitude offset computed above.
  tiff += Rationals({48, 8, 0});
  return tiff;
}

namespace {

// The namespaces string must declare every prefix used in the properties, apart from tiff, which
// is declared here, or the packet is not well-formed XML.
std::string XmpPacket(const std::string& namespaces, const std::string& properties) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\"\n"
         "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"" +
         namespaces + "\n   tiff:Orientation=\"6\">\n" + properties +
         "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

}  // namespace

// The position is in signed decimal degrees under a vendor's own namespace, so looking for
// exif:GPS properties does not find it.
std::string MakeDroneXmp() {
  return XmpPacket("\n    xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"",
                   "   <drone-dji:GpsLatitude>+48.1351</drone-dji:GpsLatitude>\n"
                   "   <drone-dji:GpsLongitude>+11.5820</drone-dji:GpsLongitude>\n"
                   "   <drone-dji:AbsoluteAltitude>+519.20</drone-dji:AbsoluteAltitude>\n");
}

// The coordinates lie inside a list item of a structured property, not directly under
// rdf:Description, and appear in both the created and the shown location.
std::string MakeIptcLocationXmp() {
  const std::string location =
      "<rdf:Bag><rdf:li rdf:parseType=\"Resource\">"
      "<exif:GPSLatitude>48,8.1N</exif:GPSLatitude><exif:GPSLongitude>11,34.9E</exif:GPSLongitude>"
      "<exif:GPSAltitude>519/1</exif:GPSAltitude><Iptc4xmpExt:City>Munich</Iptc4xmpExt:City>"
      "</rdf:li></rdf:Bag>";
  return XmpPacket("\n    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\""
                   "\n    xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"",
                   "   <Iptc4xmpExt:LocationCreated>" + location + "</Iptc4xmpExt:LocationCreated>\n"
                   "   <Iptc4xmpExt:LocationShown>" + location + "</Iptc4xmpExt:LocationShown>\n");
}

std::string MakePhotoshopBlockWithGps() {
  // Image resource 0x0424 holds XMP; the resource's data is padded to an even size.
  std::string xmp = XmpPacket("\n    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"",
                              "   <exif:GPSLatitude>48,8.1N</exif:GPSLatitude>\n"
                              "   <exif:GPSLongitude>11,34.9E</exif:GPSLongitude>\n");
  // Taken before the padding, because the resource's length field does not count the pad byte.
  const std::uint32_t size = static_cast<std::uint32_t>(xmp.size());
  if (xmp.size() % 2) xmp.push_back('\0');
  std::string be_size;
  for (int shift = 24; shift >= 0; shift -= 8) be_size.push_back(static_cast<char>(size >> shift));
  // After the signature and the resource number come two zero bytes, an empty name padded to even
  // length, then the big-endian size.
  return std::string("Photoshop 3.0\0", 14) + "8BIM" + std::string("\x04\x24\0\0", 4) + be_size + xmp;
}

bool HaveExiftool() { return std::system("command -v exiftool >/dev/null 2>&1") == 0; }

std::string ExiftoolLocationLines(const std::string& path) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(
      ::popen(("exiftool -a -u -ee -G1 -s '" + path + "' 2>/dev/null").c_str(), "r"), &pclose);
  if (!pipe) return "exiftool missing";
  std::string lines, line;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    line += buffer;
    // fgets returns at most 511 characters, so a longer line arrives in pieces and is collected
    // until its newline.
    if (line.empty() || line.back() != '\n') continue;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"gps", "latitude", "longitude", "altitude", "location", "city"}) {
      if (lower.find(word) != std::string::npos) {
        lines += line;
        // One match is enough: a GPSLatitude line contains both "gps" and "latitude" but must be
        // added once.
        break;
      }
    }
    line.clear();
  }
  return lines;
}

// The size must be at least 40, since the signature at offset 36 is written whatever the size. The
// patterned body starts after the 128-byte header.
std::string MakeIccProfile(std::size_t size) {
  std::string icc(size, '\0');
  for (std::size_t i = 128; i < size; ++i) icc[i] = static_cast<char>(i * 7 + 3);
  // The header opens with the profile's own size, big-endian: 600 becomes 00 00 02 58.
  for (int shift = 24, i = 0; shift >= 0; shift -= 8, ++i) icc[i] = static_cast<char>(size >> shift & 0xFF);
  std::memcpy(icc.data() + 12, "mntrRGB XYZ ", 12);
  std::memcpy(icc.data() + 36, "acsp", 4);
  return icc;
}

std::string WithJpegSegments(const std::string& jpeg, const std::string& exif, const std::string& xmp,
                             const std::string& icc, int icc_segments) {
  std::string added;
  // The explicit length keeps the NULs of the identifier, which a plain C string would lose.
  if (!exif.empty()) added += Segment(0xE1, std::string("Exif\0\0", 6) + exif);
  if (!xmp.empty()) added += Segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
  // Rounds up so that the segments hold everything: 1000 bytes in 3 segments gives 334, 334 and
  // 332. With a profile given, icc_segments must be at least 1.
  const std::size_t part = icc.empty() ? 0 : (icc.size() + icc_segments - 1) / icc_segments;
  for (int i = 0; !icc.empty() && i < icc_segments; ++i) {
    // Each part carries its number, counted from 1, and the total, one byte each.
    added += Segment(0xE2, std::string("ICC_PROFILE\0", 12) + static_cast<char>(i + 1) + static_cast<char>(icc_segments) +
                               icc.substr(i * part, part));
  }
  // The new segments go right behind the two-byte start marker, ahead of those the image already
  // had.
  return jpeg.substr(0, 2) + added + jpeg.substr(2);
}

std::vector<std::string> JpegSegments(const std::string& jpeg, unsigned char marker, const std::string& id) {
  std::vector<std::string> found;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
    const auto m = static_cast<unsigned char>(jpeg[pos + 1]);
    // Compressed data follows the start of scan (DA) and has no segment lengths to step by, so the
    // walk ends there or at the end marker (D9).
    if (m == 0xDA || m == 0xD9) break;
    const std::size_t length = Get16Be(jpeg, pos + 2);
    std::string payload = jpeg.substr(pos + 4, length - 2);
    if (m == marker && payload.compare(0, id.size(), id) == 0) found.push_back(payload.substr(id.size()));
    // The length leaves out the two marker bytes: with length 18 the payload is 16 bytes and the
    // next segment starts 20 bytes on.
    pos += 2 + length;
  }
  return found;
}

std::string JpegIccProfile(const std::string& jpeg) {
  std::string icc;
  // Drops the part number and total. Parts are joined in the order they stand in the image, not by
  // number.
  for (const std::string& part : JpegSegments(jpeg, 0xE2, std::string("ICC_PROFILE\0", 12))) icc += part.substr(2);
  return icc;
}

// Returns the bytes from the start-of-scan marker through the last end marker, so two images can
// be compared without their metadata. The result is empty when either marker is not found.
std::string JpegScanData(const std::string& jpeg) {
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos + 1]) != 0xDA) pos += 2 + Get16Be(jpeg, pos + 2);
  const std::size_t end = jpeg.rfind(std::string("\xFF\xD9", 2));
  return pos < jpeg.size() && end != std::string::npos && end > pos ? jpeg.substr(pos, end + 2 - pos) : std::string();
}

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>(data.size() >> shift & 0xFF));
  chunk += type + data;
  // The checksum covers the type and the data but not the length, hence the skip of four bytes.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>(crc >> shift & 0xFF));
  return chunk;
}

std::vector<PngChunkData> PngChunks(const std::string& png) {
  std::vector<PngChunkData> chunks;
  // Starts after the 8-byte signature. A chunk is 12 bytes plus its data: length, type and
  // checksum take four each. The checksum is not verified, and a chunk that runs past the end
  // stops the walk.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::size_t length = Get32Be(png, pos);
    if (pos + 12 + length > png.size()) break;
    chunks.push_back({png.substr(pos + 4, 4), png.substr(pos + 8, length)});
    pos += 12 + length;
  }
  return chunks;
}

// 33 is the 8-byte signature plus the whole IHDR chunk (12 + 13 bytes), which has to stay first.
std::string WithPngChunks(const std::string& png, const std::string& chunks) { return png.substr(0, 33) + chunks + png.substr(33); }

std::optional<int> ExifRead::orientation() const {
  auto it = ifd0.find(0x0112);
  // A single short is two bytes; any other size is treated as no orientation.
  if (it == ifd0.end() || it->second.size() != 2) return std::nullopt;
  return Get16(it->second, 0);
}

std::string ExifRead::text(std::uint16_t tag) const {
  auto it = ifd0.find(tag);
  if (it == ifd0.end()) {
    it = exif.find(tag);
    if (it == exif.end()) return {};
  }
  // Cuts at the first NUL; without one, find returns npos and the whole value is kept.
  return it->second.substr(0, it->second.find('\0'));
}

ExifRead ReadExif(const std::string& tiff) {
  ExifRead read;
  if (tiff.size() < 8 || tiff.compare(0, 4, std::string("II*\0", 4)) != 0) return read;  // Exiv2 keeps the byte order
  bool ok = true;
  // The header gives IFD0's offset, and IFD0's link gives IFD1's, or 0 when there is none.
  const std::uint32_t ifd1 = ReadIfd(tiff, Get32(tiff, 4), &read.ifd0, &ok);
  if (auto it = read.ifd0.find(0x8769); it != read.ifd0.end()) ReadIfd(tiff, Get32(it->second, 0), &read.exif, &ok);
  // The GPS directory is followed from IFD0 only, so data from MakeExifWithGpsLinkedFrom leaves
  // gps empty and shows its pointer among the exif or ifd1 tags instead.
  if (auto it = read.ifd0.find(0x8825); it != read.ifd0.end()) ReadIfd(tiff, Get32(it->second, 0), &read.gps, &ok);
  if (ifd1 != 0) ReadIfd(tiff, ifd1, &read.ifd1, &ok);
  // One unreadable directory makes the whole result invalid, though the tags read up to then stay
  // in the maps.
  read.valid = ok;
  return read;
}

}  // namespace vexilo::test
