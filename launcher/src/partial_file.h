// A file written beside its target and put in its place only when complete: the bytes stream into
// a partial sibling of a name unique to the writer, are hashed as they are written, and replace
// the target in one step once they pass the check. Every other path removes the partial file.
#pragma once

#include "src/error.h"
#include "src/hash.h"

#include "platform/file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::partial_file {

// Where the running SHA-256 is computed: on the writer's thread, or on a thread of its own so
// that hashing a large file overlaps receiving it.
enum class Hashing { Inline, Background };

// Whether commit() makes the bytes reach the disk before the replace. Files written once per run
// (prerequisites, settings) are flushed, so a power cut leaves the old file or the new one.
enum class Flush { No, BeforeReplace };

struct Options {
  Hashing hashing = Hashing::Inline;
  Flush flush = Flush::No;
};

// What the bytes must be to replace the target.
struct Expected {
  std::string name;  // the file as a HashMismatch or a size mismatch names it (a path, a URL)
  std::optional<std::uint64_t> size;
  std::string sha256;  // lower-case hexadecimal, compared byte for byte
};

// A new name for a partial file of `target`: "<name>.embervale-<process id>-<n>.part" beside it,
// what remove_abandoned removes when its writer is gone.
[[nodiscard]] std::filesystem::path partial_sibling(const std::filesystem::path& target);

// Other "size mismatch on <name>: expected N bytes, got M", the error of bytes of another length
// than expected.
[[nodiscard]] LauncherError size_mismatch(std::string_view name, std::uint64_t expected, std::uint64_t got);

// The partial sibling of one target. Use from one thread at a time. Destroying it before a
// successful commit removes the partial file and leaves the target as it was.
class PartialFile {
 public:
  // Creates the partial file beside `target` (partial_sibling), in the target's folder, which
  // must exist.
  [[nodiscard]] static platform::Result<PartialFile> create(const std::filesystem::path& target,
                                                            Options options = {});

  PartialFile(PartialFile&&) noexcept;
  PartialFile& operator=(PartialFile&&) noexcept;
  ~PartialFile();

  // Appends `bytes` and hashes them. On failure the partial file stays until commit or
  // destruction removes it.
  [[nodiscard]] platform::Result<void> write(std::span<const char> bytes);

  // Closes the partial file (flushed first when asked) and checks the size, then the digest.
  // Fails with Io, with Other "size mismatch on <name>: expected N bytes, got M" or with
  // HashMismatch; on any failure the partial file is gone. Call once; then commit_unchecked()
  // puts the checked file in place, or destruction removes it.
  [[nodiscard]] Result<void> verify(const Expected& expected);

  // verify(), then the target replaced. On any failure the partial file is gone and the target
  // as it was. Call once.
  [[nodiscard]] Result<void> commit(const Expected& expected);

  // commit() for bytes checked already: by verify(), or by a check of their own (an archive
  // entry's CRC). No size or digest is compared.
  [[nodiscard]] Result<void> commit_unchecked();

  [[nodiscard]] std::uint64_t size() const { return m_size; }
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  [[nodiscard]] const std::filesystem::path& target() const { return m_target; }

 private:
  PartialFile(std::filesystem::path target, std::filesystem::path path, platform::file::Handle file,
              Options options);
  [[nodiscard]] Result<void> close();
  [[nodiscard]] std::string digest();  // at most once
  [[nodiscard]] Result<void> place();
  void discard();

  std::filesystem::path m_target;
  std::filesystem::path m_path;
  std::optional<platform::file::Handle> m_file;
  hash::Sha256 m_sha;
  std::unique_ptr<hash::BackgroundSha256> m_background_sha;  // set: hashing on its own thread, m_sha unused
  Flush m_flush = Flush::No;
  std::uint64_t m_size = 0;
  bool m_done = false;  // committed or removed: the destructor leaves the disk alone
};

// Sets right what killed writers left in `folder` (not below it), by the mark of their names
// alone, so that no file of the player's is touched: their partial files are removed, and the
// replaces they interrupted are recovered (platform::file::recover_interrupted_replaces: a target
// moved aside before its new file arrived goes back to its name). Call only while no other
// writer of this process writes into `folder` (under its folder lock); a launcher running twice
// on one folder may lose a transfer to it, never a whole file. Problems are logged or ignored:
// what stays is retried next time.
void remove_abandoned(const std::filesystem::path& folder);

}  // namespace app_lib::partial_file
