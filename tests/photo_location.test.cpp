#include "image/photo_location.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "base/messages.h"
#include "image/compress.h"
#include "support/photo_tags.h"
#include "support/sandbox.h"

namespace vexilo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

const std::string kExifId("Exif\0\0", 6);
const std::string kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);

std::string Jpeg(int width, int height, int quality) {
  std::vector<unsigned char> pixels(std::size_t(width) * height * 3);
  unsigned seed = 1;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    pixels[i] = static_cast<unsigned char>((i / 3 % width) * 255 / width / 2 + (seed >> 28));
  }
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj.get(), pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_444, quality, 0), 0);
  std::string bytes(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  return bytes;
}

// A phone's photo: position in EXIF and XMP, turned by its tag, with a colour profile and a
// second picture (with EXIF of its own) after the first one's end.
std::string PhonePhoto(int quality = 95, bool gps = true) {
  std::string photo = test::WithJpegSegments(Jpeg(160, 120, quality), test::MakeExif({.orientation = 6, .gps = gps}),
                                             test::MakeXmp(gps, 6), test::MakeIccProfile(9000), 2);
  return photo;
}

// Of the metadata only what shows the picture right: an EXIF with nothing but the orientation
// still to apply, the colour profile; no XMP, no other APPn segment, no comment.
void ExpectOnlyWhatShowsIt(const std::string& jpeg, int orientation) {
  std::vector<std::string> exif = test::JpegSegments(jpeg, 0xE1, kExifId);
  if (orientation == 1) {
    EXPECT_TRUE(exif.empty());
  } else {
    ASSERT_EQ(exif.size(), 1u);
    test::ExifRead read = test::ReadExif(exif[0]);
    ASSERT_TRUE(read.valid);
    EXPECT_EQ(read.orientation(), orientation);
    EXPECT_EQ(read.ifd0.size(), 1u);
    EXPECT_TRUE(read.exif.empty() && read.gps.empty() && read.ifd1.empty());
  }
  for (unsigned char marker = 0xE1; marker <= 0xEF; ++marker) {
    if (marker == 0xE2) continue;
    EXPECT_TRUE(test::JpegSegments(jpeg, marker, "").size() == (marker == 0xE1 && orientation != 1 ? 1u : 0u))
        << "APP" << marker - 0xE0;
  }
  EXPECT_TRUE(test::JpegSegments(jpeg, 0xFE, "").empty()) << "comment";
}

// A 1 x 1 GIF with two colours and these extensions before its image.
std::string Gif(const std::string& extensions) {
  const std::string head("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF", 19);
  const std::string image("\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0", 15);
  return head + extensions + image + ";";
}
const std::string kGifLoop = std::string("\x21\xFF\x0B", 3) + "NETSCAPE2.0" + std::string("\x03\x01\0\0\0", 5);
const std::string kGifTiming("\x21\xF9\x04\0\x0a\0\0\0", 8);
// XMP as applications write it into a GIF: the packet's bytes, then a trailer that ends any
// walk over its sub-blocks.
std::string GifXmp(const std::string& packet) {
  std::string trailer(1, '\x01');
  for (int b = 0xFF; b >= 0; --b) trailer.push_back(static_cast<char>(b));
  trailer.push_back('\0');
  return std::string("\x21\xFF\x0B", 3) + "XMP DataXMP" + packet + trailer;
}

// The box that starts an ISO media file (HEIC, AVIF): size, "ftyp", brand, version, brands.
std::string Ftyp(const std::string& brand, const std::string& compatible) {
  const std::string box = "ftyp" + brand + std::string(4, '\0') + compatible;
  return std::string("\0\0\0", 3) + static_cast<char>(box.size() + 4) + box;
}

class PhotoLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogPath((sandbox_ / "error.log").string());
    fs::create_directory(sandbox_ / "out");
  }
  void TearDown() override { SetLogPath("logs/vexilo.log"); }

  fs::path Put(const std::string& name, const std::string& bytes) {
    WriteFile(sandbox_ / name, bytes);
    return sandbox_ / name;
  }
  std::string Out() const { return (sandbox_ / "out").string(); }
  std::size_t OutFiles() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(sandbox_ / "out"), fs::directory_iterator()));
  }

  test::Sandbox sandbox_;
};

TEST_F(PhotoLocationTest, AJpegIsSentWithOnlyWhatShowsItRight) {
  const std::string second_picture = test::WithJpegSegments(Jpeg(16, 16, 90), test::MakeExif({}), "", "");
  const std::string comment = std::string("\xFF\xFE\x00\x10", 4) + "Holiday, day 3";
  const std::string iptc = std::string("\xFF\xED\x00\x14", 4) + std::string("Photoshop 3.0\0", 14) + "8BIM";
  // JFIF with a 1 x 1 thumbnail after its density of 300 dpi.
  const std::string jfif = std::string("\xFF\xE0\x00\x13JFIF\0\x01\x02\x01\x01\x2c\x01\x2c\x01\x01", 18) + "abc";
  const std::string photo = PhonePhoto();
  const std::string with = photo.substr(0, 2) + jfif + comment + iptc + photo.substr(2) + second_picture;
  fs::path path = Put("phone.jpg", with);

  Result<std::string> copy = CopyWithoutLocation(path.string(), Out());
  ASSERT_FALSE(copy.error) << copy.error.message();
  ASSERT_FALSE(copy.value.empty());
  EXPECT_EQ(fs::path(copy.value).parent_path(), sandbox_ / "out");
  const std::string sent = ReadFile(copy.value);
  ExpectOnlyWhatShowsIt(sent, 6);
  // The profile and the coded pixels as they were; the density without the thumbnail; the
  // second picture gone with its EXIF.
  EXPECT_TRUE(test::JpegIccProfile(sent) == test::MakeIccProfile(9000));
  EXPECT_TRUE(test::JpegScanData(sent) == test::JpegScanData(photo));
  EXPECT_EQ(sent.substr(2, 18), std::string("\xFF\xE0\x00\x10JFIF\0\x01\x02\x01\x01\x2c\x01\x2c\0\0", 18));
  EXPECT_EQ(sent.size() - sent.rfind(std::string("\xFF\xD9", 2)), 2u);
  EXPECT_TRUE(ReadFile(path) == with) << "the photo itself is only read";
}

// A progressive JPEG is coded in several scans, and a writer may put segments between them.
TEST_F(PhotoLocationTest, MetadataBetweenTheScansOfAProgressiveJpegIsLeftOut) {
  std::vector<unsigned char> pixels(64 * 48 * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 13 % 251);
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj.get(), pixels.data(), 64, 0, 48, TJPF_RGB, &out, &size, TJSAMP_420, 90, TJFLAG_PROGRESSIVE), 0);
  const std::string progressive(reinterpret_cast<char*>(out), size);
  tjFree(out);
  const std::size_t second_scan = progressive.find("\xFF\xDA", progressive.find("\xFF\xDA") + 2);
  ASSERT_NE(second_scan, std::string::npos);
  const std::string exif = kExifId + test::MakeExif({});
  const std::string between = std::string("\xFF\xE1", 2) + static_cast<char>((exif.size() + 2) >> 8) +
                              static_cast<char>(exif.size() + 2) + exif + std::string("\xFF\xFE\x00\x07" "48N11E", 9);
  const std::string photo = progressive.substr(0, second_scan) + between + progressive.substr(second_scan);

  Result<std::string> copy = CopyWithoutLocation(Put("progressive.jpg", photo).string(), Out());
  ASSERT_FALSE(copy.error) << copy.error.message();
  ASSERT_FALSE(copy.value.empty());
  EXPECT_TRUE(ReadFile(copy.value) == progressive) << "the scans and their tables as they were, nothing between";
}

TEST_F(PhotoLocationTest, AGifIsSentWithOnlyWhatShowsItRight) {
  const std::string comment = std::string("\x21\xFE\x07", 3) + "48N 11E" + std::string(1, '\0');
  const std::string photo = Gif(kGifLoop + comment + GifXmp(test::MakeDroneXmp()) + kGifTiming) + "after the end";
  Result<std::string> copy = CopyWithoutLocation(Put("drone.gif", photo).string(), Out());
  ASSERT_FALSE(copy.error) << copy.error.message();
  ASSERT_FALSE(copy.value.empty());
  EXPECT_EQ(ReadFile(copy.value), Gif(kGifLoop + kGifTiming)) << "loop, timing and image as they were";
}

TEST_F(PhotoLocationTest, APngIsSentWithOnlyWhatShowsItRight) {
  const std::string shown = test::PngChunk("gAMA", std::string("\0\0\xB1\x8F", 4)) +
                            test::PngChunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)) +
                            test::PngChunk("tRNS", std::string("\0\x10", 2));
  const std::string png = test::WithPngChunks(
      // 1 x 1 grey, written by hand: IHDR, then IDAT and IEND.
      std::string("\x89PNG\r\n\x1a\n", 8) + test::PngChunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13)) +
          test::PngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) + test::PngChunk("IEND", ""),
      shown + test::PngChunk("eXIf", test::MakeExif({.orientation = 6})) +
          test::PngChunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + test::MakeXmp(true, 6)) +
          test::PngChunk("zTXt", std::string("Raw profile type exif\0\0", 23) + "x\x9c\x03\x00\x00\x00\x00\x01") +
          test::PngChunk("tEXt", std::string("parameters\0a lighthouse", 23)) +
          test::PngChunk("tIME", std::string("\x07\xe7\x05\x01\x0c\x22\x38", 7))) +
      test::PngChunk("tEXt", std::string("GPS\0" "48N 11E", 11));  // after IEND
  fs::path path = Put("phone.png", png);

  Result<std::string> copy = CopyWithoutLocation(path.string(), Out());
  ASSERT_FALSE(copy.error) << copy.error.message();
  ASSERT_FALSE(copy.value.empty());
  std::vector<std::string> types;
  std::map<std::string, std::string> chunks;
  for (const test::PngChunkData& c : test::PngChunks(ReadFile(copy.value))) {
    types.push_back(c.type);
    chunks.emplace(c.type, c.data);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "gAMA", "pHYs", "tRNS", "eXIf", "IDAT", "IEND"}));
  test::ExifRead read = test::ReadExif(chunks["eXIf"]);
  ASSERT_TRUE(read.valid);
  EXPECT_EQ(read.orientation(), 6);
  EXPECT_TRUE(read.exif.empty() && read.gps.empty() && read.ifd1.empty());
  EXPECT_EQ(ReadFile(copy.value).find(shown), 33u) << "shown chunks as they were";
}

// Each place a camera, phone, drone or editor keeps a position, as exiftool reads the copy.
TEST_F(PhotoLocationTest, NoPlaceThatHoldsAPositionGoesWithTheCopy) {
  if (!test::HaveExiftool()) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) not installed";
  const std::string jpeg = Jpeg(64, 48, 90);
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) + test::PngChunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13)) +
      test::PngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) + test::PngChunk("IEND", "");
  const std::string photoshop = test::MakePhotoshopBlockWithGps();
  const std::string app13 = std::string("\xFF\xED", 2) + static_cast<char>((photoshop.size() + 2) >> 8) +
                            static_cast<char>(photoshop.size() + 2) + photoshop;
  struct Carrier {
    const char* name;
    std::string bytes;
    bool exif_turn;  // the turn is in EXIF, and so goes with the copy
  };
  const Carrier carriers[] = {
      {"exif-gps.jpg", test::WithJpegSegments(jpeg, test::MakeExif({.orientation = 6}), "", ""), true},
      {"ifd1-gps.jpg", test::WithJpegSegments(jpeg, test::MakeExifWithGpsLinkedFrom(test::GpsLink::kFromIfd1), "", ""),
       true},
      {"exif-ifd-gps.jpg",
       test::WithJpegSegments(jpeg, test::MakeExifWithGpsLinkedFrom(test::GpsLink::kFromExifIfd), "", ""), true},
      {"drone.jpg", test::WithJpegSegments(jpeg, "", test::MakeDroneXmp(), ""), false},
      {"iptc-location.jpg", test::WithJpegSegments(jpeg, "", test::MakeIptcLocationXmp(), ""), false},
      {"photoshop.jpg", jpeg.substr(0, 2) + app13 + jpeg.substr(2), false},
      {"ifd1-gps.png",
       test::WithPngChunks(png, test::PngChunk("eXIf", test::MakeExifWithGpsLinkedFrom(test::GpsLink::kFromIfd1))),
       true},
      {"drone.png",
       test::WithPngChunks(png, test::PngChunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) +
                                                            test::MakeDroneXmp())),
       false},
      {"drone.gif", Gif(GifXmp(test::MakeDroneXmp())), false},
  };
  for (const Carrier& c : carriers) {
    SCOPED_TRACE(c.name);
    fs::path path = Put(c.name, c.bytes);
    ASSERT_NE(test::ExiftoolLocationLines(path.string()), "") << "the photo carries a position to begin with";
    Result<std::string> copy = CopyWithoutLocation(path.string(), Out());
    ASSERT_FALSE(copy.error) << copy.error.message();
    ASSERT_FALSE(copy.value.empty());
    EXPECT_EQ(test::ExiftoolLocationLines(copy.value), "");
    // Orientation 6, little-endian: the turn to apply is all that is left of the EXIF.
    const std::string turn("\x12\x01\x03\0\x01\0\0\0\x06\0", 10);
    EXPECT_EQ(ReadFile(copy.value).find(turn) != std::string::npos, c.exif_turn);
  }
}

TEST_F(PhotoLocationTest, AFileWithNothingToLeaveOutIsSentAsItIs) {
  const std::pair<const char*, std::string> files[] = {
      {"bare.jpg", Jpeg(32, 32, 90)},
      {"upright.jpg", test::WithJpegSegments(Jpeg(32, 32, 90), "", "", test::MakeIccProfile(3000))},
      {"anim.gif", Gif(kGifLoop + kGifTiming)},
      // 1 x 1, 24 bits: a BMP has no place for a position.
      {"plain.bmp", std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0", 30) +
                        std::string(28, '\0')},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    Result<std::string> copy = CopyWithoutLocation(Put(name, bytes).string(), Out());
    EXPECT_FALSE(copy.error) << copy.error.message();
    EXPECT_EQ(copy.value, "");
  }
  EXPECT_EQ(OutFiles(), 0u);
  EXPECT_TRUE(CopyWithoutLocation((sandbox_ / "gone.jpg").string(), Out()).error);
}

// What the cleaning cannot read it cannot vouch for: a kind it does not know under an image's
// name, or a file whose walk breaks off with a position behind the break.
TEST_F(PhotoLocationTest, AFileTheCleaningCannotVouchForIsRefused) {
  const std::string tiff = test::MakeExif({});  // little-endian TIFF with a GPS directory
  const std::string jpeg = Jpeg(32, 32, 90);
  const std::string gps_jpeg = test::WithJpegSegments(Jpeg(16, 16, 90), tiff, "", "");
  const std::string png =
      test::WithPngChunks(std::string("\x89PNG\r\n\x1a\n", 8) +
                              test::PngChunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13)) +
                              test::PngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) +
                              test::PngChunk("IEND", ""),
                          test::PngChunk("eXIf", tiff));
  struct Case {
    const char* name;
    std::string bytes;
    Msg reason;
  };
  const Case cases[] = {
      {"tiff.jpg", tiff, Msg::kNotImage},
      {"heic.jpg", Ftyp("heic", "mif1heic") + tiff, Msg::kNotImage},
      {"avif.webp", Ftyp("avif", "avifmif1miaf") + tiff, Msg::kNotImage},
      {"empty.jpg", "", Msg::kNotImage},
      // A comment too short to hold its own length after the scan, then an end, then a
      // whole picture with a position.
      {"bad-comment.jpg", jpeg.substr(0, jpeg.size() - 2) + std::string("\xFF\xFE\x00\x01\xFF\xD9", 6) + gps_jpeg,
       Msg::kStructureNotFollowed},
      {"long-segment.jpg", jpeg.substr(0, 2) + std::string("\xFF\xE1\x7F\xFF", 4) + tiff,
       Msg::kStructureNotFollowed},
      {"cut.png", png.substr(0, png.size() - 4), Msg::kStructureNotFollowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> copy = CopyWithoutLocation(Put(c.name, c.bytes).string(), Out());
    EXPECT_EQ(copy.error.text_id(), static_cast<int>(c.reason)) << copy.error.message();
    EXPECT_EQ(copy.value, "");
  }
  EXPECT_EQ(OutFiles(), 0u);
}

TEST_F(PhotoLocationTest, AWebpIsSentWithoutItsMetadata) {
  if (std::system("convert -list format 2>/dev/null | grep -qi '^ *WEBP'") != 0) {
    GTEST_SKIP() << "ImageMagick with WebP (imagemagick) not installed";
  }
  // ImageMagick carries the JPEG's EXIF and XMP over into the WebP's chunks.
  fs::path jpeg = Put("phone.jpg", PhonePhoto());
  fs::path webp = sandbox_ / "phone.webp";
  ASSERT_EQ(std::system(("convert '" + jpeg.string() + "' '" + webp.string() + "'").c_str()), 0);
  ASSERT_NE(ReadFile(webp).find("GPS"), std::string::npos) << "the WebP carries the position to begin with";

  Result<std::string> copy = CopyWithoutLocation(webp.string(), Out());
  ASSERT_FALSE(copy.error) << copy.error.message();
  ASSERT_FALSE(copy.value.empty());
  const std::string sent = ReadFile(copy.value);
  EXPECT_EQ(sent.substr(8, 4), "WEBP");
  // Also where ImageMagick puts its XMP (a chunk "XMP\0", which readers ignore).
  EXPECT_EQ(sent.find("GPS"), std::string::npos);
  EXPECT_EQ(sent.find("TestCam"), std::string::npos);
  // The extended header names no XMP, and EXIF only where the turn still goes with the copy.
  ASSERT_EQ(sent.substr(12, 4), "VP8X");
  EXPECT_EQ(sent[20] & 0x04, 0);
  EXPECT_EQ((sent[20] & 0x08) != 0, sent.find("EXIF") != std::string::npos);
}

TEST_F(PhotoLocationTest, TheCompressedCopyCarriesTheMetadataOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::string photo;
    bool keep_location;
    bool recompressed;  // else the photo itself, without its location
  };
  const Case cases[] = {
      {"camera.jpg", PhonePhoto(95), false, true},
      {"kept.jpg", PhonePhoto(95), true, true},
      {"low.jpg", PhonePhoto(20), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = Put(c.name, c.photo);
    Result<std::string> copy = CompressImageCopy(path.string(), Out(), c.keep_location);
    ASSERT_FALSE(copy.error) << copy.error.message();
    ASSERT_FALSE(copy.value.empty());
    const std::string sent = ReadFile(copy.value);
    EXPECT_EQ(test::JpegScanData(sent) == test::JpegScanData(c.photo), !c.recompressed);
    EXPECT_TRUE(test::JpegIccProfile(sent) == test::MakeIccProfile(9000));
    // Turned upright when recompressed, else still to be turned by its tag.
    const int orientation = c.recompressed ? 1 : 6;
    if (c.keep_location) {
      test::ExifRead read = test::ReadExif(test::JpegSegments(sent, 0xE1, kExifId)[0]);
      EXPECT_FALSE(read.gps.empty());
      EXPECT_EQ(read.orientation(), orientation);
      EXPECT_EQ(read.text(0x010F), "TestCam");
    } else {
      ExpectOnlyWhatShowsIt(sent, orientation);
    }
    EXPECT_TRUE(ReadFile(path) == c.photo);
    fs::remove(copy.value);
  }
  // Without metadata to leave out, a photo that cannot be made smaller (the compression's own
  // output) goes as it is.
  const fs::path plain = Put("plain.jpg", Jpeg(160, 120, 95));
  ASSERT_FALSE(CompressImage(plain.string()));
  Result<std::string> copy = CompressImageCopy(plain.string(), Out());
  EXPECT_FALSE(copy.error);
  EXPECT_EQ(copy.value, "");
  EXPECT_EQ(OutFiles(), 0u);
  EXPECT_EQ(ReadFile(sandbox_ / "error.log"), "");
}

}  // namespace
}  // namespace vexilo
