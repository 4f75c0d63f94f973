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

void ExpectNoLocation(const std::string& jpeg) {
  std::vector<std::string> exif = test::JpegSegments(jpeg, 0xE1, kExifId);
  ASSERT_EQ(exif.size(), 1u);
  test::ExifRead read = test::ReadExif(exif[0]);
  ASSERT_TRUE(read.valid);
  EXPECT_EQ(read.ifd0.count(0x8825), 0u);
  EXPECT_TRUE(read.gps.empty());
  EXPECT_EQ(read.text(0x010F), "TestCam");
  EXPECT_EQ(read.text(0x9003), "2023:05:01 12:34:56");
  std::vector<std::string> xmp = test::JpegSegments(jpeg, 0xE1, kXmpId);
  ASSERT_EQ(xmp.size(), 1u);
  EXPECT_EQ(xmp[0].find("GPS"), std::string::npos) << xmp[0];
  EXPECT_NE(xmp[0].find("TestCam Firmware"), std::string::npos);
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

TEST_F(PhotoLocationTest, AJpegLosesOnlyItsLocation) {
  const std::string second_picture = test::WithJpegSegments(Jpeg(16, 16, 90), test::MakeExif({}), "", "");
  const std::string photo = PhonePhoto() + second_picture;
  fs::path path = Put("phone.jpg", photo);

  Result<std::string> copy = CopyWithoutLocation(path.string(), Out());
  ASSERT_FALSE(copy.error) << copy.error.message();
  ASSERT_FALSE(copy.value.empty());
  EXPECT_EQ(fs::path(copy.value).parent_path(), sandbox_ / "out");
  const std::string sent = ReadFile(copy.value);
  ExpectNoLocation(sent);
  // Everything that shows the photo right is as it was: the orientation still to apply, the
  // profile, the coded pixels. The second picture is gone with its EXIF.
  EXPECT_EQ(test::ReadExif(test::JpegSegments(sent, 0xE1, kExifId)[0]).orientation(), 6);
  EXPECT_NE(test::JpegSegments(sent, 0xE1, kXmpId)[0].find("Orientation=\"6\""), std::string::npos);
  EXPECT_TRUE(test::JpegIccProfile(sent) == test::MakeIccProfile(9000));
  EXPECT_TRUE(test::JpegScanData(sent) == test::JpegScanData(PhonePhoto()));
  EXPECT_EQ(sent.size() - sent.rfind(std::string("\xFF\xD9", 2)), 2u);
  EXPECT_TRUE(ReadFile(path) == photo) << "the photo itself is only read";
}

TEST_F(PhotoLocationTest, APngLosesItsLocationInEveryForm) {
  const std::string png = test::WithPngChunks(
      // 1 x 1 grey, written by hand: IHDR, then IDAT and IEND.
      std::string("\x89PNG\r\n\x1a\n", 8) + test::PngChunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13)) +
          test::PngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) + test::PngChunk("IEND", ""),
      test::PngChunk("gAMA", std::string("\0\0\xB1\x8F", 4)) + test::PngChunk("eXIf", test::MakeExif({.orientation = 6})) +
          test::PngChunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + test::MakeXmp(true, 6)) +
          test::PngChunk("zTXt", std::string("Raw profile type exif\0\0", 23) + "x\x9c\x03\x00\x00\x00\x00\x01") +
          test::PngChunk("tEXt", std::string("Title\0Holiday", 13)));
  fs::path path = Put("phone.png", png);

  Result<std::string> copy = CopyWithoutLocation(path.string(), Out());
  ASSERT_FALSE(copy.error) << copy.error.message();
  ASSERT_FALSE(copy.value.empty());
  std::map<std::string, std::string> chunks;
  for (const test::PngChunkData& c : test::PngChunks(ReadFile(copy.value))) chunks.emplace(c.type, c.data);
  test::ExifRead read = test::ReadExif(chunks["eXIf"]);
  ASSERT_TRUE(read.valid);
  EXPECT_TRUE(read.gps.empty());
  EXPECT_EQ(read.orientation(), 6);
  EXPECT_EQ(chunks["iTXt"].find("GPS"), std::string::npos);
  EXPECT_NE(chunks["iTXt"].find("TestCam Firmware"), std::string::npos);
  EXPECT_EQ(chunks.count("zTXt"), 0u) << "a raw EXIF profile is not read, so it does not go";
  EXPECT_EQ(chunks["tEXt"], std::string("Title\0Holiday", 13));
  EXPECT_EQ(chunks["gAMA"], std::string("\0\0\xB1\x8F", 4));
  EXPECT_EQ(chunks["IDAT"], std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
}

TEST_F(PhotoLocationTest, AFileWithoutLocationIsSentAsItIs) {
  const std::pair<const char*, std::string> files[] = {
      {"no-gps.jpg", PhonePhoto(95, /*gps=*/false)},
      {"bare.jpg", Jpeg(32, 32, 90)},
      {"anim.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)},
      {"empty.jpg", ""},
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

TEST_F(PhotoLocationTest, AWebpLosesItsLocation) {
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
  EXPECT_NE(sent.find("TestCam"), std::string::npos);
}

TEST_F(PhotoLocationTest, TheCompressedCopyCarriesTheLocationOnlyWhenAsked) {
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
    if (c.keep_location) {
      EXPECT_FALSE(test::ReadExif(test::JpegSegments(sent, 0xE1, kExifId)[0]).gps.empty());
    } else {
      ExpectNoLocation(sent);
    }
    // Turned upright when recompressed, else still to be turned by its tag.
    EXPECT_EQ(test::ReadExif(test::JpegSegments(sent, 0xE1, kExifId)[0]).orientation(), c.recompressed ? 1 : 6);
    EXPECT_TRUE(ReadFile(path) == c.photo);
    fs::remove(copy.value);
  }
  // Without a location to take out, a photo that cannot be made smaller goes as it is.
  Result<std::string> copy = CompressImageCopy(Put("plain.jpg", PhonePhoto(20, false)).string(), Out());
  EXPECT_FALSE(copy.error);
  EXPECT_EQ(copy.value, "");
  EXPECT_EQ(OutFiles(), 0u);
  EXPECT_EQ(ReadFile(sandbox_ / "error.log"), "");
}

}  // namespace
}  // namespace vexilo
