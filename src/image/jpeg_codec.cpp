#include "image/jpeg_codec.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "image/decode_limits.h"
#include "image/exif_orientation.h"
#include "image/raster.h"

namespace vexilo::image {
namespace {

constexpr int kJpegQuality = 75;
// A progressive file can hold any number of scans, each a pass over the whole image; the
// limit stops a crafted one from costing minutes.
constexpr int kMaxScans = 500;
// Rows handed between decoder and encoder at once; libjpeg works in bands of up to 16 rows.
constexpr int kBandRows = 16;

struct TjDestroy {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

struct TjFree {
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};

Error TjMessage(void* handle) { return Error(std::string("jpeg: ") + tjGetErrorStr2(handle)); }

// What the header tells, checked before anything of the image's size is allocated.
struct JpegLayout {
  int width = 0;
  int height = 0;
  int format = TJPF_RGB;  // TJPF_GRAY, TJPF_RGB or TJPF_CMYK as decoded
  int orientation = 1;
  bool cmyk() const { return format == TJPF_CMYK; }
  int channels() const { return format == TJPF_GRAY ? 1 : 3; }
};

// TurboJPEG's header reader decides which files are taken: it refuses colour spaces and
// chroma layouts that it cannot name.
Error ReadLayout(const std::vector<unsigned char>& data, JpegLayout* layout) {
  TjHandle tj(tjInitDecompress());
  if (!tj) return TjMessage(nullptr);
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &layout->width, &layout->height, &subsampling,
                          &colorspace) != 0) {
    return TjMessage(tj.get());
  }
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  layout->format = colorspace == TJCS_GRAY ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  layout->orientation = ExifOrientation(data);
  // The decoded buffer, and a second one of the upright size for a quarter turn. An upright
  // image is never held whole, but the budget stays the same for every file.
  const std::uint64_t decoded_bytes =
      std::uint64_t(layout->width) * std::uint64_t(layout->height) * tjPixelSize[layout->format];
  const std::uint64_t turned_bytes = OrientationNeedsCopy(layout->orientation)
                                         ? std::uint64_t(layout->width) * std::uint64_t(layout->height) * layout->channels()
                                         : 0;
  if (layout->width <= 0 || layout->height <= 0 || decoded_bytes + turned_bytes > kMaxDecodedBytes) {
    return Error("image too large: " + Dimensions(layout->width, layout->height));
  }
  return {};
}

// Adobe's inverted CMYK, as Photoshop and libjpeg write it: each stored value is 255 minus
// the ink, so a channel's light is the product of its value and black's. Converted in place:
// pixel i's three bytes land at or before its four.
void CmykToRgb(unsigned char* p, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned c = p[i * 4], m = p[i * 4 + 1], y = p[i * 4 + 2], k = p[i * 4 + 3];
    p[i * 3] = static_cast<unsigned char>((c * k + 127) / 255);
    p[i * 3 + 1] = static_cast<unsigned char>((m * k + 127) / 255);
    p[i * 3 + 2] = static_cast<unsigned char>((y * k + 127) / 255);
  }
}

// The encoder's bytes into `out`; running out of memory here is an encoder failure.
Error CopyOut(const unsigned char* bytes, std::size_t size, std::vector<unsigned char>* out) {
  try {
    out->assign(bytes, bytes + size);
    return {};
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

// A turned image: decoded whole, turned upright, then encoded.
Error DecodeWhole(const std::vector<unsigned char>& data, const JpegLayout& layout, RasterImage* image) {
  TjHandle tj(tjInitDecompress());
  if (!tj) return TjMessage(nullptr);
  const std::size_t pixels = std::size_t(layout.width) * std::size_t(layout.height);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(pixels * tjPixelSize[layout.format]);
  if (tjDecompress2(tj.get(), data.data(), data.size(), buffer.get(), layout.width, 0, layout.height, layout.format,
                    TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS) != 0) {
    std::string message = tjGetErrorStr2(tj.get());
    // libjpeg decodes a damaged stream by filling in grey and calls that a warning; only
    // junk between segments, common in camera files and harmless, is let through.
    if (tjGetErrorCode(tj.get()) == TJERR_FATAL || message.find("extraneous bytes") == std::string::npos) {
      return Error("jpeg: " + message);
    }
  }
  if (layout.cmyk()) CmykToRgb(buffer.get(), pixels);
  image->width = layout.width;
  image->height = layout.height;
  image->channels = layout.channels();
  image->pixels = std::move(buffer);
  ApplyOrientation(image, layout.orientation);
  return {};
}

Error EncodeWhole(const RasterImage& image, std::vector<unsigned char>* out) {
  TjHandle tj(tjInitCompress());
  if (!tj) return TjMessage(nullptr);
  const bool grey = image.channels == 1;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int status = tjCompress2(tj.get(), image.pixels.get(), image.width, 0, image.height,
                           grey ? TJPF_GRAY : TJPF_RGB, &jpeg, &size, grey ? TJSAMP_GRAY : TJSAMP_420,
                           kJpegQuality, TJFLAG_ACCURATEDCT);
  std::unique_ptr<unsigned char, TjFree> owned(jpeg);
  if (status != 0) return TjMessage(tj.get());
  return CopyOut(jpeg, size, out);
}

// ---- An upright image, streamed ------------------------------------------------------
//
// The libjpeg calls report errors by longjmp to the one setjmp in Stream(). Everything that
// outlives a jump (the codec structures, the error texts, the output buffer) lives in a
// Streamer owned by the caller; Stream() keeps only trivially destructible locals.

struct StreamErrors {
  jpeg_error_mgr pub;  // first, so that libjpeg's pointer to it is a pointer to this
  std::jmp_buf* jump = nullptr;
  bool failed = false;
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void FailStream(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<StreamErrors*>(cinfo->err);
  errors->failed = true;
  std::longjmp(*errors->jump, 1);
}

void StreamErrorExit(j_common_ptr cinfo) {
  cinfo->err->format_message(cinfo, reinterpret_cast<StreamErrors*>(cinfo->err)->message);
  FailStream(cinfo);
}

// libjpeg decodes a damaged stream by filling in grey and calls that a warning. A decode is
// judged by its first warning, as TurboJPEG judged it: junk between segments, common in
// camera files and harmless, lets the file through; any other warning fails it at once.
void StreamWarning(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  if (cinfo->err->num_warnings++ > 0) return;
  if (cinfo->is_decompressor && cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
  StreamErrorExit(cinfo);
}

void StreamSilence(j_common_ptr) {}

void LimitScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor || reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
  auto* errors = reinterpret_cast<StreamErrors*>(cinfo->err);
  std::snprintf(errors->message, sizeof errors->message, "Progressive JPEG image has more than %d scans", kMaxScans);
  FailStream(cinfo);
}

// The encoder's output in one growing malloc'd buffer that is always the Streamer's to free.
// (libjpeg's own memory destination tells the application its buffer only when it finishes,
// so after a failure midway the buffer it points to has already been freed and replaced.)
struct GrowingDestination {
  jpeg_destination_mgr pub{};  // first, as above
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;  // set when the encoder finishes
};

constexpr std::size_t kFirstOutputBytes = std::size_t{64} << 10;

void StartOutput(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
  dest->buffer = static_cast<unsigned char*>(std::malloc(kFirstOutputBytes));
  if (dest->buffer == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->capacity = kFirstOutputBytes;
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = dest->capacity;
}

boolean GrowOutput(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
  auto* grown = static_cast<unsigned char*>(std::realloc(dest->buffer, dest->capacity * 2));
  if (grown == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  dest->buffer = grown;
  // libjpeg calls this only when the buffer is full.
  dest->pub.next_output_byte = grown + dest->capacity;
  dest->pub.free_in_buffer = dest->capacity;
  dest->capacity *= 2;
  return TRUE;
}

void FinishOutput(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
  dest->size = dest->capacity - dest->pub.free_in_buffer;
}

void InitErrors(StreamErrors* errors, std::jmp_buf* jump) {
  jpeg_std_error(&errors->pub);
  errors->pub.error_exit = StreamErrorExit;
  errors->pub.emit_message = StreamWarning;
  errors->pub.output_message = StreamSilence;
  errors->jump = jump;
}

struct Streamer {
  Streamer() {
    InitErrors(&decode_errors, &jump);
    InitErrors(&encode_errors, &jump);
    decoder.err = &decode_errors.pub;
    encoder.err = &encode_errors.pub;
    scan_limit.progress_monitor = LimitScans;
    output.pub.init_destination = StartOutput;
    output.pub.empty_output_buffer = GrowOutput;
    output.pub.term_destination = FinishOutput;
  }
  ~Streamer() {
    if (decoder_created) jpeg_destroy_decompress(&decoder);
    if (encoder_created) jpeg_destroy_compress(&encoder);
    std::free(output.buffer);
  }
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  std::jmp_buf jump;
  StreamErrors decode_errors;
  StreamErrors encode_errors;
  jpeg_decompress_struct decoder{};
  jpeg_compress_struct encoder{};
  jpeg_progress_mgr scan_limit{};
  bool decoder_created = false;
  bool encoder_created = false;
  GrowingDestination output;
};

// Decodes band by band and, with `encode`, encodes each band as it comes, with the settings
// TurboJPEG and cjpeg use for RGB or grey input at quality 75 with accurate DCT.
bool Stream(Streamer* s, const std::vector<unsigned char>& data, const JpegLayout& layout, bool encode,
            JSAMPROW* rows) {
  if (setjmp(s->jump)) return false;
  jpeg_create_decompress(&s->decoder);
  s->decoder_created = true;
  s->decoder.progress = &s->scan_limit;
  jpeg_mem_src(&s->decoder, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&s->decoder, TRUE);
  s->decoder.out_color_space = layout.format == TJPF_GRAY ? JCS_GRAYSCALE : layout.cmyk() ? JCS_CMYK : JCS_RGB;
  s->decoder.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&s->decoder);

  const bool grey = layout.format == TJPF_GRAY;
  if (encode) {
    jpeg_create_compress(&s->encoder);
    s->encoder_created = true;
    s->encoder.dest = &s->output.pub;
    s->encoder.image_width = static_cast<JDIMENSION>(layout.width);
    s->encoder.image_height = static_cast<JDIMENSION>(layout.height);
    s->encoder.input_components = layout.channels();
    s->encoder.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&s->encoder);
    jpeg_set_quality(&s->encoder, kJpegQuality, TRUE);
    s->encoder.dct_method = JDCT_ISLOW;
    jpeg_set_colorspace(&s->encoder, grey ? JCS_GRAYSCALE : JCS_YCbCr);
    if (!grey) {
      s->encoder.comp_info[0].h_samp_factor = 2;  // 4:2:0
      s->encoder.comp_info[0].v_samp_factor = 2;
      for (int i = 1; i < 3; ++i) s->encoder.comp_info[i].h_samp_factor = s->encoder.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&s->encoder, TRUE);
  }

  const std::size_t width = static_cast<std::size_t>(layout.width);
  while (s->decoder.output_scanline < s->decoder.output_height) {
    const JDIMENSION got = jpeg_read_scanlines(&s->decoder, rows, kBandRows);
    if (layout.cmyk()) {
      for (JDIMENSION i = 0; i < got; ++i) CmykToRgb(rows[i], width);
    }
    if (encode) jpeg_write_scanlines(&s->encoder, rows, got);
  }
  jpeg_finish_decompress(&s->decoder);
  if (encode) jpeg_finish_compress(&s->encoder);
  return true;
}

Error StreamUpright(const std::vector<unsigned char>& data, const JpegLayout& layout,
                    std::vector<unsigned char>* encoded, Error* encode_failure) {
  const std::size_t row_bytes = std::size_t(layout.width) * tjPixelSize[layout.format];
  auto band = std::make_unique_for_overwrite<unsigned char[]>(row_bytes * kBandRows);
  JSAMPROW rows[kBandRows];
  for (int i = 0; i < kBandRows; ++i) rows[i] = band.get() + row_bytes * i;

  Streamer streamer;
  if (!Stream(&streamer, data, layout, encoded != nullptr, rows)) {
    if (streamer.decode_errors.failed) return Error(std::string("jpeg: ") + streamer.decode_errors.message);
    *encode_failure = Error(std::string("jpeg: ") + streamer.encode_errors.message);
    return {};
  }
  if (encoded != nullptr) *encode_failure = CopyOut(streamer.output.buffer, streamer.output.size, encoded);
  return {};
}

}  // namespace

Error RecompressJpeg(const std::vector<unsigned char>& data, std::vector<unsigned char>* encoded, Error* encode_failure,
                     JpegRecompression* done) {
  JpegLayout layout;
  if (Error error = ReadLayout(data, &layout)) return error;
  if (done != nullptr) {
    const bool swapped = OrientationNeedsCopy(layout.orientation);
    *done = {layout.orientation, layout.cmyk(), swapped ? layout.height : layout.width,
             swapped ? layout.width : layout.height};
  }
  if (layout.orientation == 1) return StreamUpright(data, layout, encoded, encode_failure);

  RasterImage image;
  if (Error error = DecodeWhole(data, layout, &image)) return error;
  if (encoded != nullptr) *encode_failure = EncodeWhole(image, encoded);
  return {};
}

}  // namespace vexilo::image
