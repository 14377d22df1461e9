// The SKSE archive's extraction: libarchive reads it through our file handle, every entry is
// staged in a partial file beside its target, and the staged files replace their targets once the
// archive passed every check.
#include "src/skse_archive.h"

#include "src/client_path.h"
#include "src/partial_file.h"

#include "platform/file.h"
#include "platform/known_folders.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace app_lib::skse_archive {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t copy_buffer_bytes = 64 * 1024;
// libarchive's ARCHIVE_ERRNO_FILE_FORMAT, which its public header does not give: the code of an
// entry it cannot decode at all (an unsupported method), as opposed to damaged content.
constexpr int archive_errno_file_format = EILSEQ;

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// The archive's file as libarchive reads it: through our handle, with its own buffer.
struct ArchiveSource {
  platform::file::Handle file;
  std::vector<char> buffer;
};

la_ssize_t read_source(archive* a, void* client, const void** data) {
  auto& source = *static_cast<ArchiveSource*>(client);
  auto n = platform::file::read(source.file, source.buffer);
  if (!n) {
    archive_set_error(a, n.error().code(), "%s", n.error().text().c_str());
    return -1;
  }
  *data = source.buffer.data();
  return static_cast<la_ssize_t>(*n);
}

la_int64_t seek_source(archive* a, void* client, la_int64_t offset, int whence) {
  auto& source = *static_cast<ArchiveSource*>(client);
  const platform::file::SeekFrom from = whence == SEEK_SET   ? platform::file::SeekFrom::Start
                                        : whence == SEEK_CUR ? platform::file::SeekFrom::Current
                                                             : platform::file::SeekFrom::End;
  auto at = platform::file::seek(source.file, offset, from);
  if (!at) {
    archive_set_error(a, at.error().code(), "%s", at.error().text().c_str());
    return ARCHIVE_FATAL;
  }
  return static_cast<la_int64_t>(*at);
}

// Skips by seeking; 0 (nothing skipped) makes libarchive read past instead.
la_int64_t skip_source(archive*, void* client, la_int64_t request) {
  auto& source = *static_cast<ArchiveSource*>(client);
  return platform::file::seek(source.file, request, platform::file::SeekFrom::Current) ? request : 0;
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

error::ZipError zip_error(archive* a) {
  return error::ZipError(archive_text(a));
}

// Content that fails to decompress or check is a failure of the read, like a disk error.
platform::OsError read_error(archive* a) {
  return platform::OsError(EIO, archive_text(a));
}

// The bytes of an archive of no entries, at least as far as its end record.
bool is_empty_archive(std::string_view bytes) {
  constexpr std::string_view end_record = "PK\x05\x06";
  constexpr std::size_t end_record_size = 22;
  return bytes.size() >= end_record_size && bytes.starts_with(end_record) &&
         bytes.substr(8, 4) == std::string_view("\0\0\0\0", 4);
}

// Whether the file is an archive of no entries: the reader of the central directory does not
// take one that is nothing but its end record.
bool is_empty_archive(const fs::path& archive_file) {
  auto file = platform::file::open_read_shared(archive_file);
  if (!file) return false;
  char head[22];  // an end record of no entries, the whole of an empty archive
  std::size_t got = 0;
  while (got < sizeof head) {
    auto n = platform::file::read(*file, std::span<char>(head + got, sizeof head - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  return is_empty_archive(std::string_view(head, got));
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const auto sep = name.find_first_of("/\\");
    const auto part = name.substr(0, sep);
    name = sep == std::string_view::npos ? std::string_view{} : name.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    if (!client_path::is_safe_piece(part)) return std::nullopt;
    parts.push_back(part);
  }
  fs::path out;
  for (auto part : parts) out /= platform::known_folders::path_from_utf8(part);
  return out;
}

// How far an archive may expand: past 2 GiB in all, or past 100 times its own size once it has
// passed 64 MiB, it is a bomb (a real release expands a few times its size).
struct ExpansionCap {
  std::uint64_t archive_bytes;
  std::uint64_t written = 0;

  static constexpr std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
  static constexpr std::uint64_t max_ratio = 100;
  static constexpr std::uint64_t ratio_floor_bytes = std::uint64_t{64} << 20;

  // Counts `n` more bytes, or the refusal when they would pass a cap; then nothing of them may be
  // written.
  [[nodiscard]] std::optional<error::ZipError> take(std::uint64_t n) {
    const std::uint64_t total = written + n;
    if (total > max_total_bytes) {
      return error::ZipError("archive expands past the cap of " + std::to_string(max_total_bytes) + " bytes");
    }
    if (total > ratio_floor_bytes && total > archive_bytes * max_ratio) {
      return error::ZipError("archive expands past " + std::to_string(max_ratio) + " times its size of " +
                             std::to_string(archive_bytes) + " bytes");
    }
    written = total;
    return std::nullopt;
  }
};

// The files of one extraction, each written under a partial name beside its target, and the
// folders made for them. Unless place() has put every file in place, the object's end removes the
// staged files that are left and then the folders it made that are empty, so an archive refused
// part-way leaves the destination as it was. Staged files are closed once written: an archive
// of many entries holds no handle per entry.
class Staging {
 public:
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  ~Staging() {
    if (m_done) return;
    std::error_code ignored;
    for (std::size_t i = m_placed; i < m_files.size(); ++i) fs::remove(m_files[i].staged, ignored);
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) fs::remove(*it, ignored);
  }

  // Makes `folder` and its missing parents, remembering each one made.
  [[nodiscard]] Result<void> make_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      fs::create_directory(*it, ec);
      if (ec) return platform::OsError(ec);
      m_made.push_back(*it);
    }
    if (!fs::is_directory(folder, ec))
      return platform::OsError(std::make_error_code(std::errc::not_a_directory));
    return {};
  }

  // A new partial file for `target`, whose folder exists, open for writing.
  [[nodiscard]] platform::Result<platform::file::Handle> stage(const fs::path& target) {
    fs::path staged = partial_file::partial_sibling(target);
    auto file = platform::file::create_truncate(staged);
    if (!file) return file.error();
    m_files.push_back({std::move(staged), target});
    return file;
  }

  [[nodiscard]] const fs::path& last_staged() const { return m_files.back().staged; }

  // Puts every staged file in the place of its target, in the order staged. A target that is a
  // folder is refused before any file is placed.
  [[nodiscard]] Result<void> place() {
    for (const auto& f : m_files) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(f.target, ec))) {
        return platform::OsError(std::make_error_code(std::errc::is_a_directory));
      }
    }
    for (; m_placed < m_files.size(); ++m_placed) {
      const File& f = m_files[m_placed];
      if (auto replaced = platform::file::replace(f.staged, f.target); !replaced) return replaced.error();
    }
    m_done = true;
    return {};
  }

  // The folders of the staged files.
  [[nodiscard]] std::set<fs::path> folders() const {
    std::set<fs::path> out;
    for (const auto& f : m_files) out.insert(f.target.parent_path());
    return out;
  }

 private:
  struct File {
    fs::path staged;
    fs::path target;
  };
  std::vector<File> m_files;
  std::size_t m_placed = 0;      // m_files[0, m_placed) are in place
  std::vector<fs::path> m_made;  // parents before their children
  bool m_done = false;           // every file in place: what was made stays
};

// The current entry's content, written into a staged file for `target` and flushed, so that a
// power cut after the placing leaves the old loader or the new one. A link is written as a file
// holding its target text.
Result<void> stage_entry(archive* a, archive_entry* entry, const fs::path& target, Staging& staging,
                         std::vector<char>& buffer, ExpansionCap& cap) {
  if (auto made = staging.make_folders(target.parent_path()); !made) return made.error();
  auto file = staging.stage(target);
  if (!file) return file.error();

  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = archive_entry_symlink_utf8(entry);
    if (link == nullptr) link = archive_entry_symlink(entry);
    const std::string_view text = link != nullptr ? link : "";
    if (auto refused = cap.take(text.size())) return *refused;
    if (auto written = platform::file::write_all(*file, text); !written) return written.error();
  } else {
    bool first = true;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) {
        // A method the reader lacks shows on the first read: the entry cannot be opened.
        if (first && archive_errno(a) == archive_errno_file_format) return zip_error(a);
        return read_error(a);
      }
      if (n == 0) break;
      first = false;
      if (auto refused = cap.take(static_cast<std::uint64_t>(n))) return *refused;
      const std::span<const char> chunk(buffer.data(), static_cast<std::size_t>(n));
      if (auto written = platform::file::write_all(*file, chunk); !written) return written.error();
    }
  }
  // The entry's CRC was checked as its last bytes were read.
  if (auto flushed = platform::file::flush(*file); !flushed) return flushed.error();
  // Keep the execute bits the archive records (the loader must stay runnable where modes exist).
  const auto exec_bits = static_cast<fs::perms>(archive_entry_perm(entry)) &
                         (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  if (exec_bits != fs::perms::none) {
    std::error_code ec;
    fs::permissions(staging.last_staged(), exec_bits, fs::perm_options::add, ec);
    if (ec) return platform::OsError(ec);
  }
  return {};
}

}  // namespace

Result<void> extract_zip_into(const fs::path& archive_file, const fs::path& dest) {
  std::error_code size_error;
  const std::uint64_t archive_bytes = fs::file_size(archive_file, size_error);
  if (size_error) return platform::OsError(size_error);
  // Read through the platform's shared reader, which takes a UTF-8 path the same way everywhere.
  auto file = platform::file::open_read_shared(archive_file);
  if (!file) return file.error();
  ArchiveSource source{std::move(*file), std::vector<char>(copy_buffer_bytes)};
  ArchiveReader reader(archive_read_new());
  archive* a = reader.get();
  if (a == nullptr) return error::ZipError("out of memory");
  archive_read_support_format_zip_seekable(a);
  archive_read_set_read_callback(a, read_source);
  archive_read_set_seek_callback(a, seek_source);
  archive_read_set_skip_callback(a, skip_source);
  archive_read_set_callback_data(a, &source);
  const int opened = archive_read_open1(a);
  if (opened != ARCHIVE_OK) {
    if (is_empty_archive(archive_file)) return {};
    return zip_error(a);
  }

  std::vector<char> buffer(copy_buffer_bytes);
  ExpansionCap cap{.archive_bytes = archive_bytes};
  Staging staging;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning (a name in an unexpected character set) still gives a usable entry.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return zip_error(a);
    const std::string name = entry_name(entry);
    if (archive_entry_is_encrypted(entry)) return error::ZipError("encrypted entry: " + name);
    auto relative = safe_entry_path(name);
    if (!relative) continue;
    const fs::path target = dest / *relative;
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto made = staging.make_folders(target); !made) return made.error();
      continue;
    }
    if (relative->empty()) continue;  // a file name that resolves to the destination itself
    auto staged = stage_entry(a, entry, target, staging, buffer, cap);
    if (!staged) return staged.error();
  }
  if (auto placed = staging.place(); !placed) return placed.error();
  // Swept only now that none of this extraction's own partial files is left (on Windows two
  // spellings of a name can reach one folder); the archive's own folder holds the archive.
  for (const fs::path& folder : staging.folders()) {
    if (folder != archive_file.parent_path()) partial_file::remove_abandoned(folder);
  }
  return {};
}

}  // namespace app_lib::skse_archive
