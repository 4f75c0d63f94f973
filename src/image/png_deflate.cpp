#include "image/png_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace vexilo::image {
namespace {

// libdeflate's lowest level with near-optimal parsing. On images with repeated content it
// is 5 to 20% smaller than zlib's level 9 (a screenshot, a drawing, decoded JPEGs), in
// between a third more and less than half of zlib's time; its levels below 10 are faster
// but up to 5% larger, taking short matches in the noise that cost more than the literals
// they replace. 11 and 12 gain 0.01% for 10 and
// 20% more time. On photographic noise it finds almost no match worth its cost and takes
// about six times as long as coding the bytes alone, for the same size: see
// DeflateRows.
constexpr int kDeflateLevel = 10;
// On small images libdeflate can come out a little longer than zlib's level 9: by a few
// bytes on icons, by up to half a percent on noisy photos of up to about 400 x 300 pixels.
// Up to this much filtered data zlib's level 9 is tried as well, for some tens of
// milliseconds at most, and the shorter stream is kept.
constexpr std::size_t kZlibTrialBytes = std::size_t{512} << 10;
// Above that, a trial on a sample of the rows, kSampleBands bands spread over the image,
// each 1/kSampleShare of its height but at least kMinBandBytes, decides what the whole image
// gets. On large images the bands take about 6% of the time of compressing the whole at
// kDeflateLevel. Smaller bands favour the byte coders: near-optimal parsing gains more
// the more data it sees.
constexpr std::uint32_t kSampleBands = 4;
constexpr std::uint32_t kSampleShare = 64;
constexpr std::size_t kMinBandBytes = std::size_t{64} << 10;
// Where the sample says kDeflateLevel is smaller than coding the bytes alone by more than
// this share, the whole image gets kDeflateLevel only; where it is smaller by less, both
// are made and the shorter is kept.
constexpr double kClearWin = 0.02;
// Where the bytes alone were chosen but the whole compresses better than the sample by more
// than this share, the sample missed some of the image (a flat or repeated part between
// the bands), and kDeflateLevel is tried after all. On images of one kind throughout the
// whole and the sample stay within 1 to 3% of each other.
constexpr double kSampleMiss = 0.05;

struct DeflateFree {
  void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};
// The data as one zlib stream at level 9 with the given strategy; false if zlib failed.
// With Z_HUFFMAN_ONLY or Z_RLE the level does not matter: zlib then looks for no matches
// (or only for runs of one byte) and is fast.
bool Zlib9(const unsigned char* data, std::size_t size, int strategy, std::vector<unsigned char>* out) {
  out->resize(compressBound(static_cast<uLong>(size)));  // before zlib's state, which a throw would leak
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, MAX_WBITS, MAX_MEM_LEVEL, strategy) != Z_OK) return false;
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uInt>(size);  // decoded images stay far below 4 GiB
  stream.next_out = out->data();
  stream.avail_out = static_cast<uInt>(out->size());
  const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  out->resize(written);
  return done;
}

// The data as one zlib stream at kDeflateLevel; false if libdeflate failed.
bool Libdeflate(const unsigned char* data, std::size_t size, std::vector<unsigned char>* out) {
  std::unique_ptr<libdeflate_compressor, DeflateFree> compressor(libdeflate_alloc_compressor(kDeflateLevel));
  if (!compressor) throw std::bad_alloc();
  out->resize(libdeflate_zlib_compress_bound(compressor.get(), size));
  const std::size_t written = libdeflate_zlib_compress(compressor.get(), data, size, out->data(), out->size());
  out->resize(written);
  return written > 0;
}

// Keeps in `best` the shorter of two streams, an empty one standing for a failed compressor.
void KeepShorter(std::vector<unsigned char>* best, std::vector<unsigned char>* other) {
  if (best->empty() || (!other->empty() && other->size() < best->size())) best->swap(*other);
}

}  // namespace

bool DeflateRows(const unsigned char* data, std::size_t stride, std::uint32_t height, bool adaptive,
                 std::vector<unsigned char>* stream) {
  const std::size_t size = stride * height;
  std::vector<unsigned char> other;
  if (size <= kZlibTrialBytes) {
    Libdeflate(data, size, stream);
    // libpng's settings: Z_FILTERED suits filtered rows, whose small differences make poor matches.
    if (!Zlib9(data, size, adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY, &other)) other.clear();
    KeepShorter(stream, &other);
    return !stream->empty();
  }

  bool bytes_alone = true, near_optimal = true;
  int byte_coder = Z_RLE;
  double sample_ratio = 0;  // compressed per input byte with the bytes alone
  const std::size_t band_rows = std::max<std::size_t>(height / kSampleShare, (kMinBandBytes + stride - 1) / stride);
  if (band_rows <= height / (2 * kSampleBands)) {  // otherwise too few rows to sample, and both are made
    std::vector<unsigned char> sample;
    sample.reserve(band_rows * kSampleBands * stride);
    for (std::uint32_t band = 0; band < kSampleBands; ++band) {
      // Band b starts at (2b + 1) / (2 * kSampleBands) of the height and is at most
      // 1 / (2 * kSampleBands) of it, so the bands neither overlap nor reach past the last row.
      const std::size_t first = std::uint64_t{height} * (2 * band + 1) / (2 * kSampleBands);
      sample.insert(sample.end(), data + first * stride, data + (first + band_rows) * stride);
    }
    std::vector<unsigned char> huffman, rle, lz;
    if (Zlib9(sample.data(), sample.size(), Z_HUFFMAN_ONLY, &huffman) &&
        Zlib9(sample.data(), sample.size(), Z_RLE, &rle) && Libdeflate(sample.data(), sample.size(), &lz)) {
      if (huffman.size() < rle.size()) byte_coder = Z_HUFFMAN_ONLY;
      const double bytes_size = static_cast<double>(std::min(huffman.size(), rle.size()));
      near_optimal = static_cast<double>(lz.size()) < bytes_size;
      bytes_alone = static_cast<double>(lz.size()) >= bytes_size * (1 - kClearWin);
      sample_ratio = bytes_size / static_cast<double>(sample.size());
    }
  }
  if (near_optimal) Libdeflate(data, size, stream);
  if (bytes_alone) {
    if (!Zlib9(data, size, byte_coder, &other)) other.clear();
    const double ratio = static_cast<double>(other.size()) / static_cast<double>(size);
    if (!near_optimal && ratio < sample_ratio * (1 - kSampleMiss)) Libdeflate(data, size, stream);
    KeepShorter(stream, &other);
  }
  return !stream->empty();
}

}  // namespace vexilo::image
