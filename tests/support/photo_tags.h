#pragma once

// Camera-like metadata made by the tests themselves, and readers of what a file carries:
// a small EXIF (TIFF) writer, JPEG segments and PNG chunks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexilo::test {

// What a phone writes: camera, capture time, orientation, a position and a thumbnail.
struct ExifTags {
  std::string make = "TestCam";
  std::string model = "TC-1";
  std::string date_time_original = "2023:05:01 12:34:56";
  int orientation = 1;  // 0: no tag
  bool gps = true;      // latitude 48°8'N, longitude 11°34'E
  bool thumbnail = true;
  int pixel_width = 0;  // Exif.Photo.PixelXDimension / PixelYDimension, 0: none
  int pixel_height = 0;
};
// A little-endian TIFF structure, as carried after "Exif\0\0".
std::string MakeExif(const ExifTags& tags);

// An XMP packet with a creator tool, an orientation and (with `gps`) a position.
std::string MakeXmp(bool gps, int orientation);

// The places a position hides that a list of known places misses, each with the photo turned
// by orientation 6:
// - EXIF whose GPS directory is linked from the thumbnail's IFD1, or from the Exif IFD;
enum class GpsLink { kFromIfd1, kFromExifIfd };
std::string MakeExifWithGpsLinkedFrom(GpsLink link);
// - XMP of a drone (drone-dji:GpsLatitude, GpsLongitude, AbsoluteAltitude), and of the IPTC
//   Extension (LocationCreated and LocationShown with their GPS fields);
std::string MakeDroneXmp();
std::string MakeIptcLocationXmp();
// - a Photoshop block (an APP13 payload) holding an XMP packet with a position.
std::string MakePhotoshopBlockWithGps();

// The lines of `exiftool -a -u -ee -G1 -s` on the file that name a position, an altitude or a
// place; "exiftool missing" when it cannot be run.
std::string ExiftoolLocationLines(const std::string& path);
bool HaveExiftool();

// An ICC profile of `size` bytes: a header with the right signature and size, then a pattern.
std::string MakeIccProfile(std::size_t size);

// A JPEG with segments added after SOI: an APP1 Exif, an APP1 XMP and the profile split over
// `icc_segments` APP2 segments (each empty piece is left out).
std::string WithJpegSegments(const std::string& jpeg, const std::string& exif, const std::string& xmp,
                             const std::string& icc, int icc_segments = 1);

// The payloads of the segments before the first scan with this marker whose payload starts
// with `id`, the id taken off.
std::vector<std::string> JpegSegments(const std::string& jpeg, unsigned char marker, const std::string& id);
// The ICC profile put back together from its APP2 segments; empty when there is none.
std::string JpegIccProfile(const std::string& jpeg);
// From the first scan to the end of the image.
std::string JpegScanData(const std::string& jpeg);

// One PNG chunk (length, type, data, CRC), and the chunks of a file in order.
std::string PngChunk(const std::string& type, const std::string& data);
struct PngChunkData {
  std::string type;
  std::string data;
};
std::vector<PngChunkData> PngChunks(const std::string& png);
// The file with the chunks put right after IHDR.
std::string WithPngChunks(const std::string& png, const std::string& chunks);

// A TIFF structure read back: the entries of IFD0, of the EXIF and GPS IFDs and of the
// thumbnail's IFD1, each tag with its raw value bytes (inline or pointed to).
struct ExifRead {
  bool valid = false;
  std::map<std::uint16_t, std::string> ifd0, exif, gps, ifd1;
  std::optional<int> orientation() const;
  std::string text(std::uint16_t tag) const;  // an ASCII tag of IFD0 or the EXIF IFD, without its NUL
};
ExifRead ReadExif(const std::string& tiff);

}  // namespace vexilo::test
