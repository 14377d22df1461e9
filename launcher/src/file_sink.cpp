// The sink of downloads kept on disk: a partial file, the size held, the check at the end.
#include "src/file_sink.h"

#include <utility>

namespace app_lib::file_sink {
namespace {

// At 1 << 20 bytes (1 MiB) or more, the expected size hashes on its own thread; smaller or unknown
// sizes hash inline.
constexpr std::uint64_t background_hash_bytes = 1 << 20;

}  // namespace

FileSink::FileSink(std::filesystem::path target, partial_file::Expected expected, partial_file::Flush flush,
                   std::function<void(std::size_t)> on_chunk)
    : m_target(std::move(target)),
      m_expected(std::move(expected)),
      m_flush(flush),
      m_on_chunk(std::move(on_chunk)) {}

Result<void> FileSink::open(std::optional<std::uint64_t> declared_length) {
  const auto& size = m_expected.size;
  // This is checked before any partial file exists, so a refused length leaves nothing on disk;
  // e.g. expected 1000 with declared 1200 is refused as a mismatch of 1000 against 1200.
  if (size && declared_length && *declared_length != *size) {
    return partial_file::size_mismatch(m_expected.name, *size, *declared_length);
  }
  const auto hashing = size && *size >= background_hash_bytes ? partial_file::Hashing::Background
                                                              : partial_file::Hashing::Inline;
  auto part = partial_file::PartialFile::create(m_target, {.hashing = hashing, .flush = m_flush});
  if (!part) return part.error();
  m_part.emplace(std::move(*part));
  return {};
}

Result<void> FileSink::write(std::span<const char> chunk) {
  const auto& size = m_expected.size;
  // Comparing with the room left never wraps, because every earlier write passed this check: with
  // expected 100 and 90 held, a 20-byte chunk exceeds the 10 left and reports 110.
  if (size && chunk.size() > *size - m_part->size()) {
    return partial_file::size_mismatch(m_expected.name, *size, m_part->size() + chunk.size());
  }
  if (auto written = m_part->write(chunk); !written) return written.error();
  if (m_on_chunk) m_on_chunk(chunk.size());
  return {};
}

Result<partial_file::PartialFile> FileSink::verified() {
  // On failure m_part stays in the sink, so the file goes when the sink is dropped.
  if (auto checked = m_part->verify(m_expected); !checked) return checked.error();
  return std::move(*m_part);
}

}  // namespace app_lib::file_sink
