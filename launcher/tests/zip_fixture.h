// ZIP archives built byte by byte for tests: any compression method, any entry name (hostile
// ones included), links and damaged content, which no archiver would write on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app_lib::testing {

enum class ZipMethod : std::uint16_t { Store = 0, Deflate = 8, Bzip2 = 12, Lzma = 14, Zstd = 93, Xz = 95 };

struct ZipEntry {
  std::string name;     // as stored, NUL and separators included
  std::string content;  // uncompressed
  ZipMethod method = ZipMethod::Deflate;
  bool link = false;  // a symbolic link whose target is `content`
};

// A whole archive: local headers and data, central directory, end record.
[[nodiscard]] std::string build_zip(const std::vector<ZipEntry>& entries);
// The same with the raw method number written as given and `content` stored as the data.
[[nodiscard]] std::string build_zip_raw_method(const std::string& name, const std::string& data,
                                               std::uint16_t method);
// Bytes that compress, but not to nothing: a few KiB of text with varying numbers.
[[nodiscard]] std::string sample_content(std::size_t bytes, unsigned seed);

}  // namespace app_lib::testing
