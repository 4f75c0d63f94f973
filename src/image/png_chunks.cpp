#include "image/photo_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "image/exif_xmp.h"

namespace vexilo::image {
namespace {

constexpr std::string_view kXmpKeyword("XML:com.adobe.xmp");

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
  return type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM" || type == "cICP" || type == "mDCV" ||
         type == "cLLI";
}

std::string_view Keyword(const Chunk& chunk) {
  const void* end = std::memchr(chunk.data, 0, std::min<std::size_t>(chunk.data_size, 80));
  if (end == nullptr) return {};
  return {reinterpret_cast<const char*>(chunk.data), static_cast<std::size_t>(static_cast<const unsigned char*>(end) - chunk.data)};
}

bool IsXmpChunk(const Chunk& chunk) { return chunk.type == "iTXt" && Keyword(chunk) == kXmpKeyword; }

// Chunks that say something about the picture without depending on how its pixels are coded:
// text, time, density, position on a page, and any other ancillary chunk its maker marked as
// safe to copy into an edited file (the fifth bit of its last letter).
bool IsCarriedChunk(std::string_view type) {
  static const char* const kKnown[] = {"tEXt", "zTXt", "iTXt", "tIME", "pHYs", "oFFs", "pCAL",
                                       "sCAL", "sTER", "gIFg", "gIFx", "gIFt", "eXIf"};
  for (const char* known : kKnown) {
    if (type == known) return true;
  }
  const bool ancillary = (type[0] & 0x20) != 0;
  const bool safe_to_copy = (type[3] & 0x20) != 0;
  return ancillary && safe_to_copy && !IsColourChunk(type);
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

PhotoMetadata ReadPngMetadata(const std::vector<unsigned char>& png) {
  PhotoMetadata meta;
  bool idat_seen = false, exif_seen = false, xmp_seen = false;
  WalkPng(png, [&](const Chunk& c) {
    auto whole = [&](std::string* piece) { piece->append(reinterpret_cast<const char*>(png.data() + c.start), c.size); };
    if (c.type == "IDAT") {
      idat_seen = true;
    } else if (IsColourChunk(c.type)) {
      // Colour chunks count only before the image data.
      if (!idat_seen) whole(&meta.colour);
    } else if (c.type == "eXIf" && !exif_seen && c.data_size <= kMaxMetadataBytes) {
      // The first one is edited with the pixels; another is carried as it is.
      exif_seen = true;
      meta.exif.assign(reinterpret_cast<const char*>(c.data), c.data_size);
    } else if (IsXmpChunk(c) && !xmp_seen && ReadXmpChunk(c, &meta.xmp)) {
      xmp_seen = true;
    } else if (IsCarriedChunk(c.type)) {
      if (IsXmpChunk(c) && !xmp_seen) meta.xmp.clear();  // a packet that could not be read goes whole
      whole(&meta.other);
    }
  });
  return meta;
}

std::optional<std::size_t> PngEnd(const std::vector<unsigned char>& png) {
  std::size_t end = 0;
  if (!WalkPng(png, [&](const Chunk& c) { end = c.start + c.size; })) return std::nullopt;
  return end;
}

bool IsAnimatedPng(const std::vector<unsigned char>& png) {
  bool animated = false;
  WalkPng(png, [&](const Chunk& c) { animated = animated || c.type == "acTL"; });
  return animated;
}

std::vector<unsigned char> WithPngMetadata(const std::vector<unsigned char>& png, const PhotoMetadata& meta) {
  std::vector<unsigned char> out;
  out.reserve(png.size() + meta.exif.size() + meta.xmp.size() + meta.colour.size() + meta.other.size() + 64);
  out.insert(out.end(), png.begin(), png.begin() + std::min<std::size_t>(8, png.size()));
  const bool whole = WalkPng(png, [&](const Chunk& c) {
    if (IsColourChunk(c.type) || IsCarriedChunk(c.type)) return;
    out.insert(out.end(), png.begin() + c.start, png.begin() + c.start + c.size);
    if (c.type != "IHDR") return;
    // Every carried chunk may stand before PLTE and the image data.
    out.insert(out.end(), meta.colour.begin(), meta.colour.end());
    if (!meta.exif.empty()) AppendChunk(&out, "eXIf", {}, meta.exif);
    // Keyword, no compression, no language, no translated keyword.
    if (!meta.xmp.empty()) AppendChunk(&out, "iTXt", std::string_view("XML:com.adobe.xmp\0\0\0\0\0", 22), meta.xmp);
    out.insert(out.end(), meta.other.begin(), meta.other.end());
  });
  if (!whole) return {};
  return out;
}

Error PngForSending(const std::vector<unsigned char>& png, std::vector<unsigned char>* out) {
  out->clear();
  std::vector<unsigned char> sent;
  sent.reserve(png.size());
  sent.insert(sent.end(), png.begin(), png.begin() + std::min<std::size_t>(8, png.size()));
  bool exif_seen = false;
  const bool whole = WalkPng(png, [&](const Chunk& c) {
    if (c.type == "eXIf") {
      if (exif_seen) return;
      exif_seen = true;
      const std::string essential = EssentialExif(std::string(reinterpret_cast<const char*>(c.data), c.data_size));
      if (!essential.empty()) AppendChunk(&sent, "eXIf", {}, essential);
      return;
    }
    // Critical chunks, colour, transparency, background, significant bits, density and
    // animation show the picture; every other ancillary chunk is metadata.
    static const char* const kShown[] = {"tRNS", "bKGD", "sBIT", "pHYs", "acTL", "fcTL", "fdAT"};
    bool shown = (c.type[0] & 0x20) == 0 || IsColourChunk(c.type);
    for (const char* type : kShown) shown = shown || c.type == type;
    if (shown) sent.insert(sent.end(), png.begin() + c.start, png.begin() + c.start + c.size);
  });
  if (!whole) return Error("png: chunks cannot be followed");
  if (sent != png) out->swap(sent);
  return {};
}

}  // namespace vexilo::image
