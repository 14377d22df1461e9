// Orphan pruning: each managed prefix is resolved to a folder inside the game folder, then walked
// without following links; what the manifest does not list is deleted, except the client settings
// file.
#include "src/prune.h"

#include "src/client_path.h"
#include "src/error.h"
#include "src/settings.h"

#include "common/log.h"
#include "platform/file.h"
#include "platform/known_folders.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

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

// Deletes `file` unless the known set holds it; 1 when it went.
std::uint64_t prune_file(const fs::path& install, const fs::path& file,
                         const std::unordered_set<std::string>& known) {
  if (known.contains(client_path::key_of_path(file.lexically_relative(install)))) return 0;
  if (auto removed = platform::file::remove(file); !removed) {
    logger()->warn("prune: failed to delete {}: {}", error::quoted(path_to_utf8(file)),
                   removed.error().text());
    return 0;
  }
  logger()->info("prune: deleted orphan {}", error::quoted(path_to_utf8(file)));
  return 1;
}

// Listed through the platform layer, which reaches folders past MAX_PATH on Windows and reports
// links without following them. A missing folder lists as empty.
std::uint64_t prune_dir(const fs::path& install, const fs::path& dir,
                        const std::unordered_set<std::string>& known) {
  auto entries = platform::file::list_entries(dir);
  if (!entries) {
    logger()->warn("prune: cannot read_dir {}: {}", error::quoted(path_to_utf8(dir)), entries.error().text());
    return 0;
  }
  std::uint64_t count = 0;
  for (const auto& entry : *entries) {
    const fs::path p = dir / entry.name;
    switch (entry.kind) {
      case platform::file::EntryKind::Link:
        break;  // neither followed nor deleted
      case platform::file::EntryKind::Folder:
        count += prune_dir(install, p, known);
        (void)platform::file::remove_empty_folder(p);  // one that still holds something stays
        break;
      case platform::file::EntryKind::File:
      case platform::file::EntryKind::Other:
        count += prune_file(install, p, known);
        break;
    }
  }
  return count;
}

}  // namespace

std::uint64_t orphans(const fs::path& install, const manifest::ClientManifest& manifest) {
  if (manifest.managed_prefixes.empty()) return 0;
  std::unordered_set<std::string> known;
  for (const auto& f : manifest.files) known.insert(client_path::key_of_text(f.path));
  // The launcher's own file, which no release lists, in a folder that a prefix may cover.
  known.insert(client_path::key_of_path(settings::settings_file(install).lexically_relative(install)));
  std::uint64_t count = 0;
  for (const auto& prefix : manifest.managed_prefixes) {
    if (const auto folder = managed_folder(install, prefix)) count += prune_dir(install, *folder, known);
  }
  return count;
}

}  // namespace app_lib::prune
