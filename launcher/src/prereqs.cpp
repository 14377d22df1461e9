// The prerequisites' records, the SKSE archive's extraction, the redistributable's run and the
// Defender exclusion.
#include "src/prereqs.h"

#include "platform/known_folders.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace app_lib::prereqs {
namespace json = common::json;
namespace {

constexpr json::FieldSpec entry_fields[] = {
    {.name = "url"}, {.name = "sha256"}, {.name = "size"}, {.name = "version"}};

// The folder travels as data: PowerShell reads the variable's value and never parses it as code.
constexpr std::string_view exclusion_variable = "EMBERVALE_EXCLUSION_PATH";
constexpr std::string_view defender_script = "Add-MpPreference -ExclusionPath $env:EMBERVALE_EXCLUSION_PATH";

}  // namespace

json::Result<PrereqEntry> read_entry(const json::Value& v) {
  auto rec = json::Record::open(v, "PrereqEntry", entry_fields, std::size(entry_fields));
  if (!rec) return rec.error();
  auto url = rec->field(0, json::read_string);
  if (!url) return url.error();
  auto sha256 = rec->field(1, json::read_string);
  if (!sha256) return sha256.error();
  auto size = rec->field(2, json::read_u64);
  if (!size) return size.error();
  auto version = rec->field(3, json::read_string);
  if (!version) return version.error();
  return PrereqEntry{std::move(*url), std::move(*sha256), *size, std::move(*version)};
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

// The reader of the central directory does not take an archive that is nothing but its end
// record with no entries.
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

platform::OsError from_code(const std::error_code& ec) {
  return platform::OsError(ec.value());
}

// Writes the current entry's content to a sibling of `target`, then renames it over `target`.
Result<void> write_entry(archive* a, archive_entry* entry, const fs::path& target, std::vector<char>& buffer) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return from_code(ec);
  fs::path part = target;
  part += ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  // libstdc++ opens through open(2), which leaves its errno.
  if (!out) return platform::OsError::last();
  auto fail = [&](LauncherError e) -> Result<void> {
    out.close();
    fs::remove(part, ec);
    return e;
  };

  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // A link is written as a file holding its target text.
    const char* link = archive_entry_symlink_utf8(entry);
    if (link == nullptr) link = archive_entry_symlink(entry);
    if (link != nullptr) out.write(link, static_cast<std::streamsize>(std::strlen(link)));
  } else {
    bool first = true;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) {
        // A method the reader lacks shows on the first read: the entry cannot be opened.
        if (first && archive_errno(a) == archive_errno_file_format) return fail(zip_error(a));
        return fail(read_error(a));
      }
      if (n == 0) break;
      first = false;
      if (!out.write(buffer.data(), n)) return fail(platform::OsError::last());
    }
  }
  out.close();
  if (!out) return fail(platform::OsError::last());
  fs::rename(part, target, ec);
  if (ec) return fail(from_code(ec));
  return {};
}

}  // namespace

Result<void> extract_zip_into(std::string bytes, const fs::path& dest) {
  ArchiveReader reader(archive_read_new());
  archive* a = reader.get();
  if (a == nullptr) return error::ZipError("out of memory");
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    if (is_empty_archive(bytes)) return {};
    return zip_error(a);
  }

  std::vector<char> buffer(copy_buffer_bytes);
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
      if (ec) return from_code(ec);
      continue;
    }
    if (relative->empty()) continue;  // a file name that resolves to the destination itself
    auto written = write_entry(a, entry, target, buffer);
    if (!written) return written.error();
  }
  return {};
}


platform::Result<platform::process::ExitStatus> run_and_wait(const platform::process::SpawnSpec& spec) {
  auto child = platform::process::spawn(spec);
  if (!child) return child.error();
  return child->wait();
}

Result<void> run_vcredist(const fs::path& installer, const Runner& run) {
  auto status = run({.program = installer, .args = {"/install", "/quiet", "/norestart"}});
  if (!status) return status.error();
  const std::optional<int> code = status->code();
  // 1638: another version of the product is already installed.
  if (code == 0 || code == 1638) return {};
  return error::Other{"vc_redist exit code " + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None"))};
}

Result<void> add_defender_exclusion(const std::string& install_path) {
  const fs::path folder = platform::known_folders::path_from_utf8(install_path);
  std::error_code ec;
  if (!folder.is_absolute() || !fs::is_directory(folder, ec)) {
    return error::Other{"la carpeta del juego no existe o no es una ruta absoluta: " + install_path};
  }
  auto powershell = platform::process::find_program("powershell");
  if (!powershell) return powershell.error();
  auto status = run_and_wait({.program = *powershell,
                              .args = {"-NoProfile", "-Command", std::string(defender_script)},
                              .environment = {{std::string(exclusion_variable), install_path}}});
  if (!status) return status.error();
  if (!status->success()) {
    return error::Other{"no se pudo agregar exclusi\u00f3n Defender (\u00bfcorriste el launcher como admin?)"};
  }
  return {};
}

}  // namespace app_lib::prereqs
