// Orphan pruning: each managed prefix is resolved to a folder inside the game folder, then walked
// without following links; what the manifest does not list is deleted.
#include "src/prune.h"

#include "src/client_path.h"
#include "src/error.h"

#include "common/log.h"
#include "platform/file.h"
#include "platform/known_folders.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace app_lib::prune {
namespace fs = std::filesystem;
using platform::known_folders::path_to_utf8;

namespace {

// Pruning is a step of the update apply and logs as part of it.
std::shared_ptr<spdlog::logger> logger() {
  return common::log::get("app_lib::updater");
}

// The managed folder of a prefix, or nullopt (with a warning) when the prefix is unsafe or
// passes through a link.
std::optional<fs::path> managed_folder(const fs::path& install, const std::string& prefix) {
  // A prefix is cut at "/" with empty pieces dropped, so leading slashes do not make it absolute;
  // a leading backslash still roots it.
  const auto start = std::min(prefix.find_first_not_of('/'), prefix.size());
  auto parts = client_path::split_relative(std::string_view(prefix).substr(start));
  if (!parts) {
    logger()->warn("prune: skipped unsafe prefix {}", error::quoted(prefix));
    return std::nullopt;
  }
  fs::path folder = install;
  for (const auto& piece : *parts) {
    folder /= platform::known_folders::path_from_utf8(piece);
    if (platform::file::is_link(folder)) {
      logger()->warn("prune: skipped prefix {} through a link", error::quoted(prefix));
      return std::nullopt;
    }
  }
  return folder;
}

std::uint64_t prune_dir(const fs::path& install, const fs::path& dir,
                        const std::unordered_set<std::string>& known) {
  std::vector<fs::directory_entry> items;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) items.push_back(*it);
  if (ec) {
    logger()->warn("prune: cannot read_dir {}: {}", error::quoted(path_to_utf8(dir)),
                   platform::OsError(ec).text());
    return 0;
  }
  std::uint64_t count = 0;
  for (const auto& item : items) {
    const fs::path& p = item.path();
    if (platform::file::is_link(p)) continue;
    std::error_code status_ec;
    const fs::file_status status = fs::symlink_status(p, status_ec);
    if (status_ec) continue;
    if (fs::is_directory(status)) {
      count += prune_dir(install, p, known);
      std::error_code list_ec;
      if (fs::directory_iterator(p, list_ec) == fs::directory_iterator() && !list_ec) fs::remove(p, list_ec);
      continue;
    }
    if (known.contains(client_path::key_of_path(p.lexically_relative(install)))) continue;
    std::error_code remove_ec;
    if (fs::remove(p, remove_ec)) {
      logger()->info("prune: deleted orphan {}", error::quoted(path_to_utf8(p)));
      ++count;
    } else {
      logger()->warn("prune: failed to delete {}: {}", error::quoted(path_to_utf8(p)),
                     platform::OsError(remove_ec).text());
    }
  }
  return count;
}

}  // namespace

std::uint64_t orphans(const fs::path& install, const manifest::ClientManifest& manifest) {
  if (manifest.managed_prefixes.empty()) return 0;
  std::unordered_set<std::string> known;
  for (const auto& f : manifest.files) known.insert(client_path::key_of_text(f.path));
  std::uint64_t count = 0;
  for (const auto& prefix : manifest.managed_prefixes) {
    const auto folder = managed_folder(install, prefix);
    if (!folder) continue;
    std::error_code ec;
    (void)fs::status(*folder, ec);
    if (ec) continue;
    count += prune_dir(install, *folder, known);
  }
  return count;
}

}  // namespace app_lib::prune
