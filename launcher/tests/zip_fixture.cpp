// The ZIP fixture builder, compressing with zlib, libbz2, liblzma and libzstd directly.
#include "zip_fixture.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace app_lib::testing {
namespace {

// Writes little-endian, the byte order of every ZIP field; put16 keeps only the low 16 bits, so
// put32(out, 0x04034b50) appends 50 4b 03 04.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// windowBits -15 gives a bare deflate stream with no zlib header or checksum, which is what method
// 8 stores. With the buffer sized by deflateBound, one Z_FINISH call must end the stream; any
// other result throws.
std::string deflate_raw(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(const std::string& in) {
  // The capacity is the input plus 1% plus 600 bytes, so one call has room. n goes in as that
  // capacity and comes back as the written length. The arguments are block size 9, no verbosity
  // and the default work factor.
  std::string out(in.size() + in.size() / 100 + 600, '\0');
  auto n = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()),
                               9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2");
  }
  out.resize(n);
  return out;
}

// Runs an encoder that lzma1 or xz has set up over the whole input in one LZMA_FINISH call, then
// ends it, so `s` is finished on return.
std::string lzma_encode(const std::string& in, lzma_stream& s) {
  std::string out(in.size() + in.size() / 2 + 4096, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

// Method 14: version 2 bytes, properties size 2 bytes, the LZMA1 properties, then the raw
// stream ending in an end marker (flag bit 1).
std::string lzma1(const std::string& in) {
  // The five property bytes come from the same preset-6 options that the raw encoder uses, so a
  // reader decodes with matching settings.
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out;
  out += '\x09';
  out += '\x14';
  put16(out, 5);
  uint8_t props[5];
  if (lzma_properties_encode(filters, props) != LZMA_OK) throw std::runtime_error("lzma_properties_encode");
  out.append(reinterpret_cast<const char*>(props), 5);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
  return out + lzma_encode(in, s);
}

// Produces a complete .xz container with a CRC-64 check, not a raw stream.
std::string xz(const std::string& in) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("lzma_easy_encoder");
  return lzma_encode(in, s);
}

// Compresses at level 3; ZSTD_compressBound leaves room for any input, and a failure comes back as
// a code that ZSTD_isError recognises.
std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

std::string compress(const ZipEntry& e) {
  switch (e.method) {
    case ZipMethod::Store:
      return e.content;
    case ZipMethod::Deflate:
      return deflate_raw(e.content);
    case ZipMethod::Bzip2:
      return bzip2(e.content);
    case ZipMethod::Lzma:
      return lzma1(e.content);
    case ZipMethod::Zstd:
      return zstd(e.content);
    case ZipMethod::Xz:
      return xz(e.content);
  }
  // Reached only for a method value outside the enumerators; the content is then stored as it is.
  return e.content;
}

// One entry ready to write: `data` is already compressed, `crc` and `size` describe the
// uncompressed content, and `mode` is a Unix file mode.
struct Raw {
  std::string name;
  std::string data;
  std::uint32_t crc;
  std::uint32_t size;
  std::uint16_t method;
  std::uint16_t flags;
  std::uint32_t mode;
};

std::string assemble(const std::vector<Raw>& entries) {
  // A fixed timestamp keeps archives byte-identical: 12:00 has the hour in bits 11–15, and the
  // date is 2024-01-01, with the year minus 1980 in bits 9–15, month 1 and day 1.
  constexpr std::uint32_t dos_time = (12u << 11), dos_date = ((2024u - 1980u) << 9) | (1u << 5) | 1u;
  std::string out, central;
  for (const auto& e : entries) {
    // The version needed is 20 for store and deflate and 63 for every other method.
    const std::uint16_t needed = e.method == 0 || e.method == 8 ? 20 : 63;
    // This is taken before the local header is written, so the central entry can point back to it.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, e.crc);
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, e.size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 30u);  // made on Unix, so the mode in the external attributes counts
    put16(central, needed);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, dos_time);
    put16(central, dos_date);
    put32(central, e.crc);
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put32(central, e.size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode goes in the high 16 bits, for example 0100644 << 16 for a plain file.
    put32(central, e.mode << 16);
    put32(central, offset);
    central += e.name;
  }
  // The end record holds both disk numbers as 0, the entry count twice, the central directory's
  // size and start, and an empty comment.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::vector<Raw> raw;
  for (const auto& e : entries) {
    // A name ending in either slash counts as a folder; a link's `content` is stored as its
    // target.
    const bool folder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    const std::uint32_t mode = e.link ? 0120777 : folder ? 040755 : 0100644;
    // Bit 1 tells readers that the LZMA stream ends in an end marker, as the raw encoder writes.
    const std::uint16_t flags = e.method == ZipMethod::Lzma ? 2 : 0;
    raw.push_back({e.name, compress(e), crc_of(e.content), static_cast<std::uint32_t>(e.content.size()),
                   static_cast<std::uint16_t>(e.method), flags, mode});
  }
  return assemble(raw);
}

std::string build_zip_raw_method(const std::string& name, const std::string& data, std::uint16_t method) {
  // `data` is written uncompressed under any method number, with its CRC and size taken from
  // `data` itself.
  return assemble({{name, data, crc_of(data), static_cast<std::uint32_t>(data.size()), method, 0, 0100644}});
}

std::string sample_content(std::size_t bytes, unsigned seed) {
  std::string out;
  // The seed is mixed by a multiplier, then advanced by a linear congruential step for each line;
  // the last line is cut so the result has exactly `bytes` characters, and 0 gives an empty
  // string.
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    x = x * 1103515245u + 12345u;
    out += "line " + std::to_string(x % 100000) + " of the sample\n";
  }
  out.resize(bytes);
  return out;
}

}  // namespace app_lib::testing
