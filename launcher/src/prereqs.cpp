// The prerequisites' records, the SKSE archive's extraction, the redistributable's run and the
// Defender exclusion.
#include "src/prereqs.h"

#include "src/folder_lock.h"
#include "src/http.h"
#include "src/partial_file.h"

#include "platform/file.h"
#include "platform/known_folders.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <vector>

namespace app_lib::prereqs {
namespace json = common::json;
namespace {

constexpr json::FieldSpec entry_fields[] = {
    {.name = "url"}, {.name = "sha256"}, {.name = "size"}, {.name = "version"}};
constexpr json::FieldSpec manifest_fields[] = {{.name = "skse"}, {.name = "vcredist"}};

// The folder travels as data: PowerShell reads the variable's value and never parses it as code.
constexpr std::string_view exclusion_variable = "EMBERVALE_EXCLUSION_PATH";
constexpr std::string_view defender_script = "Add-MpPreference -ExclusionPath $env:EMBERVALE_EXCLUSION_PATH";

}  // namespace

json::Result<PrereqEntry> read_entry(const json::Value& v) {
  auto rec = json::Record::open(v, "PrereqEntry", entry_fields, std::size(entry_fields));
  if (!rec) return rec.error();
  auto url = rec->field("url", json::read_string);
  if (!url) return url.error();
  auto sha256 = rec->field("sha256", json::read_string);
  if (!sha256) return sha256.error();
  auto size = rec->field("size", json::read_u64);
  if (!size) return size.error();
  auto version = rec->field("version", json::read_string);
  if (!version) return version.error();
  return PrereqEntry{std::move(*url), std::move(*sha256), *size, std::move(*version)};
}

json::Result<PrereqsManifest> read_manifest(const json::Value& v) {
  auto rec = json::Record::open(v, "PrereqsManifest", manifest_fields, std::size(manifest_fields));
  if (!rec) return rec.error();
  auto skse = rec->field("skse", read_entry);
  if (!skse) return skse.error();
  auto vcredist = rec->field("vcredist", read_entry);
  if (!vcredist) return vcredist.error();
  return PrereqsManifest{std::move(*skse), std::move(*vcredist)};
}

json::Ordered to_json(const PrereqsManifest& manifest) {
  json::Ordered out = json::Ordered::object();
  out["skse"] = to_json(manifest.skse);
  out["vcredist"] = to_json(manifest.vcredist);
  return out;
}

json::Ordered to_json(const PrereqEntry& entry) {
  json::Ordered out = json::Ordered::object();
  out["url"] = entry.url;
  out["sha256"] = entry.sha256;
  out["size"] = entry.size;
  out["version"] = entry.version;
  return out;
}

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
    if (part.find(':') != std::string_view::npos) return std::nullopt;  // a drive or a stream name
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out;
  for (auto part : parts) out /= platform::known_folders::path_from_utf8(part);
  return out;
}

// A download streamed into a partial file, hashed as it arrives.
class PartialFileSink final : public http::Sink {
 public:
  explicit PartialFileSink(partial_file::PartialFile& part) : m_part(part) {}
  Result<void> open(std::optional<std::uint64_t>) override { return {}; }
  Result<void> write(std::span<const char> chunk) override {
    if (auto written = m_part.write(chunk); !written) return written.error();
    return {};
  }

 private:
  partial_file::PartialFile& m_part;
};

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

// The current entry's content, streamed into a partial sibling of `target` and put in its place
// only when whole. A link is written as a file holding its target text.
Result<void> write_entry(archive* a, archive_entry* entry, const fs::path& target, std::vector<char>& buffer,
                         ExpansionCap& cap) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return platform::OsError(ec);
  // Written once per install and run by PLAY: flushed, so a power cut leaves the old loader or the
  // new one.
  auto part = partial_file::PartialFile::create(target, {.flush = partial_file::Flush::BeforeReplace});
  if (!part) return part.error();

  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = archive_entry_symlink_utf8(entry);
    if (link == nullptr) link = archive_entry_symlink(entry);
    const std::string_view text = link != nullptr ? link : "";
    if (auto refused = cap.take(text.size())) return *refused;
    if (auto written = part->write(text); !written) return written.error();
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
      auto written = part->write(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
      if (!written) return written.error();
    }
  }
  // Keep the execute bits the archive records (the loader must stay runnable where modes exist).
  const auto exec_bits = static_cast<fs::perms>(archive_entry_perm(entry)) &
                         (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  if (exec_bits != fs::perms::none) {
    fs::permissions(part->path(), exec_bits, fs::perm_options::add, ec);
    if (ec) return platform::OsError(ec);
  }
  // The entry's CRC was checked as its last bytes were read.
  return part->commit_unchecked();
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
  // Folders cleared of partial files an extraction killed part-way left; the archive's own folder
  // holds the archive's partial file.
  std::set<fs::path> swept{archive_file.parent_path()};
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
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return platform::OsError(ec);
      continue;
    }
    if (relative->empty()) continue;  // a file name that resolves to the destination itself
    if (swept.insert(target.parent_path()).second) partial_file::remove_abandoned(target.parent_path());
    auto written = write_entry(a, entry, target, buffer, cap);
    if (!written) return written.error();
  }
  return {};
}

error::HttpResult<PrereqsManifest> fetch_prereqs() {
  return http::fetch_json(http::vendor_base_url() + "/embervale/prereqs.json", read_manifest,
                          common::curl::document_cap_bytes);
}

Result<void> download_into(const PrereqEntry& entry, partial_file::PartialFile& part) {
  auto url = http::resolve_url(http::vendor_base_url(), entry.url);
  if (!url) return url.error();
  auto client = http::Client::create({.max_body = common::curl::package_cap_bytes});
  if (!client) return client.error();
  PartialFileSink sink(part);
  if (auto done = client->download(*url, sink); !done) return done.error();
  std::string actual = part.digest();
  if (actual != entry.sha256) return error::HashMismatch{*url, entry.sha256, std::move(actual)};
  return {};
}

namespace {

// install_skse once the folder exists and its lock is held.
Result<void> install_skse_into(const fs::path& game, const PrereqEntry& entry) {
  partial_file::remove_abandoned(game);
  // Never committed: its destructor removes it once extracted, or after any failure.
  auto archive = partial_file::PartialFile::create(game / "skse.zip");
  if (!archive) return archive.error();
  if (auto downloaded = download_into(entry, *archive); !downloaded) return downloaded.error();
  return extract_zip_into(archive->path(), game);
}

}  // namespace

Result<void> install_skse(const std::string& install_path, const PrereqEntry& entry) {
  const fs::path game = platform::known_folders::path_from_utf8(install_path);
  const auto lock_of_game = folder_lock::of(game);
  std::lock_guard lock(*lock_of_game);
  std::error_code ec;
  const bool existed = fs::is_directory(game, ec);
  if (auto made = platform::file::create_directories(game); !made) return made.error();
  auto installed = install_skse_into(game, entry);
  // A folder made for the install goes again when nothing was extracted into it.
  if (!installed && !existed) fs::remove(game, ec);
  return installed;
}

Result<void> install_vcredist(const shell::AppHandle& app, const PrereqEntry& entry) {
  const fs::path dir = app.paths().local_data_dir / "prereqs";
  if (auto made = platform::file::create_directories(dir); !made) return made.error();
  const fs::path installer = dir / "vc_redist.x64.exe";
  // Held through the run too: Windows cannot replace an installer that is running.
  const auto lock_of_cache = folder_lock::of(dir);
  std::lock_guard lock(*lock_of_cache);
  partial_file::remove_abandoned(dir);
  auto part = partial_file::PartialFile::create(installer, {.flush = partial_file::Flush::BeforeReplace});
  if (!part) return part.error();
  if (auto downloaded = download_into(entry, *part); !downloaded) return downloaded.error();
  // The Linux stand-in of a Windows executable needs its mode bit.
  std::error_code ec;
  fs::permissions(part->path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  // The bytes were checked against the digest as they arrived.
  if (auto placed = part->commit_unchecked(); !placed) return placed.error();
  return run_vcredist(installer);
}

Result<void> run_vcredist(const fs::path& installer, const platform::process::Runner& run) {
  auto status = run({.program = installer, .args = {"/install", "/quiet", "/norestart"}});
  if (!status) return status.error();
  const std::optional<int> code = status->code();
  // 1638: another version of the product is already installed.
  if (code == 0 || code == 1638) return {};
  return error::Other{"vc_redist exit code " +
                      (code ? "Some(" + std::to_string(*code) + ")" : std::string("None"))};
}

Result<void> add_defender_exclusion(const std::string& install_path) {
  const fs::path folder = platform::known_folders::path_from_utf8(install_path);
  std::error_code ec;
  if (!folder.is_absolute() || !fs::is_directory(folder, ec)) {
    return error::Other{"la carpeta del juego no existe o no es una ruta absoluta: " + install_path};
  }
  auto powershell = platform::process::find_program("powershell");
  if (!powershell) return powershell.error();
  auto status =
      platform::process::run_and_wait({.program = *powershell,
                                       .args = {"-NoProfile", "-Command", std::string(defender_script)},
                                       .environment = {{std::string(exclusion_variable), install_path}}});
  if (!status) return status.error();
  if (!status->success()) {
    return error::Other{
        "no se pudo agregar exclusi\u00f3n Defender (\u00bfcorriste el launcher como admin?)"};
  }
  return {};
}

shell::Outcome fetch_prereqs_command(const shell::AppHandle&, const CommandArgs&) {
  auto manifest = fetch_prereqs();
  if (!manifest) return shell::Rejected{manifest.error().text()};
  return shell::Resolved{json::dump(to_json(*manifest))};
}

shell::Outcome install_skse_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  auto entry = args.required("entry", read_entry);
  if (!entry) return refuse(entry.error());
  return answer(install_skse(*install_path, *entry));
}

shell::Outcome install_vcredist_command(const shell::AppHandle& app, const CommandArgs& args) {
  auto entry = args.required("entry", read_entry);
  if (!entry) return refuse(entry.error());
  return answer(install_vcredist(app, *entry));
}

shell::Outcome add_defender_exclusion_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  return answer(add_defender_exclusion(*install_path));
}

}  // namespace app_lib::prereqs
