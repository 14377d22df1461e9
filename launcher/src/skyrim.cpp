// Game detection: four registry keys under HKEY_LOCAL_MACHINE, four value names under each, the
// first candidate folder holding SkyrimSE.exe wins.
#include "src/skyrim.h"

#include "platform/known_folders.h"
#include "platform/registry.h"

#include <boost/nowide/utf/utf.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace app_lib::skyrim {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;
using platform::known_folders::path_from_utf8;
using platform::known_folders::path_to_utf8;

// Publisher first, then the store; within each, the 32-bit view's path first.
constexpr std::string_view keys[] = {
    "SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition",
    "SOFTWARE\\Bethesda Softworks\\Skyrim Special Edition",
    "SOFTWARE\\WOW6432Node\\Valve\\Steam\\Apps\\489830",
    "SOFTWARE\\Valve\\Steam\\Apps\\489830",
};
constexpr std::string_view value_names[] = {"installed path", "Installed Path", "Path", "InstallLocation"};

bool is_white_space(boost::nowide::utf::code_point c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether the file system has an entry of that name, of any kind.
bool entry_exists(const fs::path& path) {
  // The error-code overload is used, so a path that cannot be examined counts as absent instead of
  // throwing.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// A usable candidate folder: an empty or relative one would be looked up in the launcher's
// working folder, which is not where any installation is.
std::optional<std::string> candidate(const registry::Key& key, std::string_view name) {
  // A failed query and a missing value are both passed over, and the next value name is tried.
  auto value = key.query(name);
  if (!value || !*value) return std::nullopt;
  auto text = registry::text_of(**value);
  if (!text) return std::nullopt;
  // Trimming comes before the absolute-path check, so a value with a leading blank, such as "
  // C:\Games\Skyrim", is still accepted.
  std::string folder = trim_unicode_space(*text);
  if (folder.empty() || !path_from_utf8(folder).is_absolute()) return std::nullopt;
  // Any kind of entry named SkyrimSE.exe counts, folders included, since entry_exists does not
  // check the kind.
  if (!entry_exists(path_from_utf8(folder) / "SkyrimSE.exe")) return std::nullopt;
  return folder;
}

// Every path is built from the trimmed folder. exe_version stays empty, and skse_present reflects
// the loader's existence at the time of detection.
SkyrimInfo info_for(std::string folder) {
  const fs::path root = path_from_utf8(folder);
  const fs::path loader = root / "skse64_loader.exe";
  return SkyrimInfo{.install_path = std::move(folder),
                    .exe_version = std::nullopt,
                    .data_dir = path_to_utf8(root / "Data"),
                    .plugins_dir = path_to_utf8(root / "Data" / "Platform" / "Plugins"),
                    .skse_loader = path_to_utf8(loader),
                    .skse_present = entry_exists(loader)};
}

}  // namespace

// One pass over the code points: `begin` keeps the offset of the first non-space one and `end` the
// offset just past the last. For example, "  ab " gives begin 2 and end 4, so the result is "ab".
// When every code point is white space, or the text is empty, begin is never below end and the
// result is empty.
std::string trim_unicode_space(std::string_view text) {
  using utf8 = boost::nowide::utf::utf_traits<char>;
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (auto it = text.begin(); it != text.end();) {
    const auto start = it;
    const auto c = utf8::decode(it, text.end());
    // If decode consumed nothing, one byte is skipped so the loop still moves forward.
    if (it == start) ++it;
    // Malformed or truncated UTF-8 counts as content, so it is kept rather than trimmed.
    if (c == boost::nowide::utf::illegal || c == boost::nowide::utf::incomplete || !is_white_space(c)) {
      begin = std::min(begin, static_cast<std::size_t>(start - text.begin()));
      end = static_cast<std::size_t>(it - text.begin());
    }
  }
  return begin >= end ? std::string{} : std::string(text.substr(begin, end - begin));
}

common::json::Ordered to_json(const SkyrimInfo& info) {
  common::json::Ordered out = common::json::Ordered::object();
  out["install_path"] = info.install_path;
  out["exe_version"] = common::json::or_null(info.exe_version);
  out["data_dir"] = info.data_dir;
  out["plugins_dir"] = info.plugins_dir;
  out["skse_loader"] = info.skse_loader;
  out["skse_present"] = info.skse_present;
  return out;
}

// Tries every value name under the first key that opens before moving to the next key, for at most
// sixteen lookups. The first candidate that passes all checks wins.
Result<SkyrimInfo> detect() {
  for (const auto path : keys) {
    auto key = registry::Key::open(registry::Hive::LocalMachine, path);
    if (!key) continue;
    for (const auto name : value_names) {
      if (auto folder = candidate(*key, name)) return info_for(std::move(*folder));
    }
  }
  return error::SkyrimNotFound{};
}

// The arguments are not read.
shell::Outcome detect_skyrim_command(const shell::AppHandle&, const CommandArgs&) {
  return answer(detect());
}

}  // namespace app_lib::skyrim
