// The diagnostics bundle: the walk of the log folders and the ZIP written with libarchive.
#include "src/diagnose.h"

#include "src/http.h"

#include "platform/build_target.h"
#include "platform/file.h"
#include "platform/known_folders.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/chrono.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace app_lib::diagnose {
namespace {

namespace fs = std::filesystem;
using platform::known_folders::environment_variable;
using platform::known_folders::path_from_utf8;
using platform::known_folders::path_to_utf8;

constexpr std::string_view bundle_folder_name = "BrannocEmbervale";
constexpr std::string_view module_version = "0.2.7";
constexpr std::size_t copy_buffer_bytes = 64 * 1024;

// Two calls in one second would otherwise write the same file at once.
std::mutex bundle_mutex;

std::optional<fs::path> environment_path(std::string_view name) {
  auto value = environment_variable(name);
  if (!value) return std::nullopt;
  return path_from_utf8(*value);
}

// A DOS time is stored from the local time of the value libarchive gets: hand it the instant
// whose local time reads as the UTC time `now`.
std::time_t dos_mtime_for(std::time_t now) {
  std::tm utc = fmt::gmtime(now);
  if (utc.tm_year + 1900 < 1980 || utc.tm_year + 1900 > 2107) {
    utc = std::tm{};
    utc.tm_mday = 1;
    utc.tm_year = 80;  // 1980-01-01 00:00:00, the first DOS time
  }
  utc.tm_isdst = -1;
  return std::mktime(&utc);
}

// Writes the archive into a file that this module opened, so that its failures are ours.
class BundleWriter {
 public:
  [[nodiscard]] static Result<std::unique_ptr<BundleWriter>> create(const fs::path& path) {
    auto writer = std::unique_ptr<BundleWriter>(new BundleWriter());
    writer->m_file.open(path, std::ios::binary | std::ios::trunc);
    // libstdc++ opens through open(2), which leaves its errno.
    if (!writer->m_file) return platform::OsError::last();
    writer->m_mtime = dos_mtime_for(std::time(nullptr));
    archive* a = writer->m_archive.get();
    if (a == nullptr || archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "compression-level", "6") != ARCHIVE_OK ||
        // No size is declared before the data (a growing log is never cut to a stale size);
        // without this option libarchive would then mark every entry Zip64.
        archive_write_set_format_option(a, "zip", "zip64", nullptr) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
        archive_write_open2(a, writer.get(), nullptr, &BundleWriter::write_callback, nullptr, nullptr) !=
            ARCHIVE_OK) {
      return writer->zip_error();
    }
    return writer;
  }

  // Starts an entry; a name the archive already holds is refused.
  [[nodiscard]] Result<void> begin(const std::string& name) {
    if (!m_names.insert(name).second) return error::ZipError("duplicate entry name: " + name);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), m_mtime, 0);
    if (archive_write_header(m_archive.get(), entry.get()) != ARCHIVE_OK) return zip_error();
    return {};
  }

  [[nodiscard]] Result<void> write(const char* data, std::size_t size) {
    if (archive_write_data(m_archive.get(), data, size) < 0) return platform::OsError(EIO, message());
    return {};
  }

  // Writes the central directory and closes the file.
  [[nodiscard]] Result<void> finish() {
    if (archive_write_close(m_archive.get()) != ARCHIVE_OK) return zip_error();
    m_file.close();
    if (!m_file) return error::ZipError("closing the bundle failed");
    return {};
  }

 private:
  struct Free {
    void operator()(archive* a) const noexcept { archive_write_free(a); }  // closes what is open
  };

  BundleWriter() : m_archive(archive_write_new()) {}

  static la_ssize_t write_callback(archive* a, void* self, const void* buffer, std::size_t length) {
    auto& file = static_cast<BundleWriter*>(self)->m_file;
    if (!file.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length))) {
      archive_set_error(a, errno != 0 ? errno : EIO, "writing the bundle failed");
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }

  [[nodiscard]] std::string message() {
    const char* text = archive_error_string(m_archive.get());
    return text != nullptr ? text : "unknown archive error";
  }
  [[nodiscard]] error::ZipError zip_error() { return error::ZipError(message()); }

  std::ofstream m_file;  // declared first: the archive is freed, and flushed, before it closes
  std::unique_ptr<archive, Free> m_archive;
  std::set<std::string> m_names;
  std::time_t m_mtime = 0;
};

// The entry is started before the file is opened: one that cannot be opened stays empty, one
// whose read fails keeps what was read.
Result<void> add_file(BundleWriter& writer, const fs::path& file, const std::string& name,
                      std::vector<char>& buffer) {
  auto begun = writer.begin(name);
  if (!begun) return begun.error();
  auto in = platform::file::open_read_shared(file);
  if (!in) return in.error();
  for (;;) {
    auto n = platform::file::read(*in, buffer);
    if (!n) return n.error();
    if (*n == 0) return {};
    auto written = writer.write(buffer.data(), *n);
    if (!written) return written.error();
  }
}

Result<void> add_text(BundleWriter& writer, const std::string& name, std::string_view text) {
  auto begun = writer.begin(name);
  if (!begun) return begun.error();
  return writer.write(text.data(), text.size());
}

// Every file below `root`, depth first from the folder listed last; folders that cannot be
// listed and entries that cannot be examined are passed over. A folder reached a second time
// (through a link) is not listed again.
std::vector<fs::path> walk(const fs::path& root) {
  std::vector<fs::path> files;
  std::set<fs::path> visited;
  std::vector<fs::path> stack{root};
  std::error_code ec;
  visited.insert(fs::canonical(root, ec));
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const fs::file_status st = fs::status(path, ec);  // links count as what they point to
      if (ec) continue;
      if (fs::is_directory(st)) {
        auto real = fs::canonical(path, ec);
        if (!ec && visited.insert(real).second) stack.push_back(path);
      } else if (fs::is_regular_file(st)) {
        files.push_back(path);
      }
    }
  }
  return files;
}

bool is_bundle(const fs::path& file, const fs::path& bundle_dir, const fs::path& bundle) {
  std::error_code ec;
  if (fs::equivalent(file, bundle, ec)) return true;
  const std::string name = path_to_utf8(file.filename());
  return name.starts_with("diagnose-") && name.ends_with(".zip") &&
         fs::equivalent(file.parent_path(), bundle_dir, ec);
}

Result<fs::path> write_bundle_locked(const fs::path& game, std::time_t stamp) {
  auto local = platform::known_folders::local_app_data();
  if (!local) return local.error();
  const fs::path dir = *local / bundle_folder_name;
  const fs::path bundle =
      dir / path_from_utf8(fmt::format("diagnose-{:%Y%m%d-%H%M%S}.zip", fmt::gmtime(stamp)));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::OsError(ec);
  auto writer = BundleWriter::create(bundle);
  if (!writer) return writer.error();

  std::vector<char> buffer(copy_buffer_bytes);
  for (const fs::path& root : log_paths(game)) {
    const fs::file_status st = fs::status(root, ec);
    if (ec) continue;
    if (fs::is_regular_file(st)) {
      auto added = add_file(**writer, root, path_to_utf8(root.filename()), buffer);
      if (!added) return added.error();
      continue;
    }
    if (!fs::is_directory(st)) continue;
    const std::string prefix = path_to_utf8(root.filename()) + "/";
    for (const fs::path& file : walk(root)) {
      if (is_bundle(file, dir, bundle)) continue;
      // Deeper levels keep the system's separator.
      (void)add_file(**writer, file, prefix + path_to_utf8(file.lexically_relative(root)), buffer);
    }
  }
  auto info = add_text(**writer, "system.json", system_info());
  if (!info) return info.error();
  auto finished = (*writer)->finish();
  if (!finished) return finished.error();
  return bundle;
}

}  // namespace

common::json::Ordered to_json(const DiagnoseResult& result) {
  common::json::Ordered out = common::json::Ordered::object();
  out["zip_path"] = result.zip_path;
  out["uploaded"] = result.uploaded;
  out["upload_error"] = common::json::or_null(result.upload_error);
  return out;
}

std::vector<fs::path> log_paths(const fs::path& game) {
  std::vector<fs::path> paths{game / "Data" / "Platform" / "Logs", game / "Data" / "SKSE"};
  auto home = environment_path("USERPROFILE");
  if (!home) home = environment_path("HOME");
  if (home) {
    paths.push_back(*home / "Documents" / "My Games" / "Skyrim Special Edition" / "SKSE");
    paths.push_back(*home / "OneDrive" / "Documents" / "My Games" / "Skyrim Special Edition" / "SKSE");
    paths.push_back(*home / "Documents" / "My Games" / "Skyrim.INI" / "SKSE");
  }
  // The folder write_bundle writes to, where the launcher's own logs are too.
  if (auto local = platform::known_folders::local_app_data()) {
    paths.push_back(*local / "SkyrimSE");
    paths.push_back(*local / bundle_folder_name);
  }
  return paths;
}

std::string system_info() {
  auto user = environment_variable("USERNAME");
  if (!user) user = environment_variable("USER");
  common::json::Ordered out = common::json::Ordered::object();
  out["arch"] = platform::build_target::arch;
  out["launcher_version"] = module_version;
  out["os"] = platform::build_target::os;
  out["user"] = user.value_or("");
  return common::json::dump(out);
}

Result<fs::path> write_bundle(const fs::path& game) {
  const std::time_t stamp = std::time(nullptr);
  std::lock_guard lock(bundle_mutex);
  return write_bundle_locked(game, stamp);
}

std::optional<std::string> upload(const fs::path& bundle) {
  auto body = platform::file::read_whole(bundle);
  if (!body) return body.error().text();
  // However long the bundle takes to send, its reply is short and comes soon after.
  auto client = http::Client::create(
      {.reply_deadline = common::curl::document_deadline, .max_body = common::curl::reply_cap_bytes});
  if (!client) return client.error().text();
  auto response = client->post(http::vendor_base_url() + "/embervale/report", "application/zip", *body);
  if (!response) return response.error().text();
  if (response->status >= 200 && response->status <= 299) return std::nullopt;
  return "HTTP " + std::to_string(response->status) + " " +
         std::string(error::reason_phrase(response->status).value_or("<unknown status code>"));
}

Result<DiagnoseResult> collect_and_upload(const std::string& install_path) {
  auto bundle = write_bundle(path_from_utf8(install_path));
  if (!bundle) return bundle.error();
  auto failed = upload(*bundle);
  return DiagnoseResult{
      .zip_path = path_to_utf8(*bundle), .uploaded = !failed, .upload_error = std::move(failed)};
}

shell::Outcome collect_diagnose_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  return answer(collect_and_upload(*install_path));
}

}  // namespace app_lib::diagnose
