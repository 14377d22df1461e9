// The prerequisites' records and downloads, the SKSE install, the redistributable's run and the
// Defender exclusion.
#include "src/prereqs.h"

#include "src/file_sink.h"
#include "src/folder_lock.h"
#include "src/http.h"
#include "src/partial_file.h"
#include "src/skse_archive.h"

#include "platform/file.h"
#include "platform/known_folders.h"

#include <mutex>
#include <system_error>

namespace app_lib::prereqs {
namespace fs = std::filesystem;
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

error::HttpResult<PrereqsManifest> fetch_prereqs() {
  return http::fetch_json(http::vendor_base_url() + "/embervale/prereqs.json", read_manifest,
                          common::curl::document_cap_bytes);
}

Result<partial_file::PartialFile> download(const PrereqEntry& entry, const fs::path& target,
                                           partial_file::Flush flush) {
  auto url = http::resolve_url(http::vendor_base_url(), entry.url);
  if (!url) return url.error();
  auto client = http::Client::create({.max_body = common::curl::package_cap_bytes});
  if (!client) return client.error();
  file_sink::FileSink sink(target, {.name = *url, .size = entry.size, .sha256 = entry.sha256}, flush);
  if (auto done = client->download(*url, sink); !done) return done.error();
  return sink.verified();
}

namespace {

// install_skse once the folder exists and its lock is held.
Result<void> install_skse_into(const fs::path& game, const PrereqEntry& entry) {
  partial_file::remove_abandoned(game);
  // Never committed: its destructor removes it once extracted, or after any failure.
  auto archive = download(entry, game / "skse.zip");
  if (!archive) return archive.error();
  return skse_archive::extract_zip_into(archive->path(), game);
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
  auto part = download(entry, installer, partial_file::Flush::BeforeReplace);
  if (!part) return part.error();
  // The Linux stand-in of a Windows executable needs its mode bit.
  std::error_code ec;
  fs::permissions(part->path(), fs::perms::owner_all, fs::perm_options::replace, ec);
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
