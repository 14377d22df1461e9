// A download kept on disk: its body streamed into a partial sibling of the target, hashed and
// held to the expected size as it arrives, then checked whole.
#pragma once

#include "src/error.h"
#include "src/http.h"
#include "src/partial_file.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace app_lib::file_sink {

// The partial file is made in open(), once the reply's status is known, so a 404 makes none.
// With an expected size the body is held to it as it arrives: a declared length other than it is
// refused before a byte is written, and the first byte past it ends the transfer, both as the size
// mismatch that the final check would find. Files of 1 MiB or more hash on a thread of their own,
// overlapping the receive. `on_chunk` hears the size of every chunk written. Use from the thread
// that runs the download.
class FileSink final : public http::Sink {
 public:
  FileSink(std::filesystem::path target, partial_file::Expected expected,
           partial_file::Flush flush = partial_file::Flush::No,
           std::function<void(std::size_t)> on_chunk = {});

  Result<void> open(std::optional<std::uint64_t> declared_length) override;
  Result<void> write(std::span<const char> chunk) override;

  // After a successful download, which has opened the sink (an empty body too): the partial file,
  // closed and verified against the expected size and digest (PartialFile::verify), for the
  // caller to put in place or drop. On failure it is gone.
  [[nodiscard]] Result<partial_file::PartialFile> verified();

 private:
  std::filesystem::path m_target;
  partial_file::Expected m_expected;
  partial_file::Flush m_flush;
  std::function<void(std::size_t)> m_on_chunk;
  std::optional<partial_file::PartialFile> m_part;  // dropped unless taken: removes the file
};

}  // namespace app_lib::file_sink
