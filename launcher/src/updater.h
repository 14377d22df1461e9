// Keeping the client files in step with the published manifest: the update check (which files
// differ), the apply (download, verify, replace, prune orphans, record the installed manifest) and
// the records and progress events they exchange with the page.
#pragma once

#include "src/command.h"
#include "src/error.h"
#include "src/manifest.h"

#include "shell/app.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::updater {

struct UpdatePlan {
  manifest::ClientManifest manifest;
  std::vector<manifest::ManifestFile> to_download;  // in manifest order
  std::uint64_t up_to_date = 0;                     // how many manifest entries are current
  std::uint64_t total_bytes = 0;                    // sum of the manifest sizes of to_download
};

// Payload of "update:check_progress".
struct CheckProgress {
  std::string current_file;  // empty in the closing event
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
};

// Payload of "update-progress".
struct UpdateProgress {
  std::string current_file;  // "done" in the final event
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
};

inline constexpr std::string_view check_progress_event = "update:check_progress";
inline constexpr std::string_view update_progress_event = "update-progress";

// Strict reader (all four keys required; object or array form).
[[nodiscard]] common::json::Result<UpdatePlan> read_plan(const common::json::Value& v);
[[nodiscard]] common::json::Ordered to_json(const UpdatePlan& plan);
[[nodiscard]] common::json::Ordered to_json(const CheckProgress& progress);
[[nodiscard]] common::json::Ordered to_json(const UpdateProgress& progress);

// Fetches the manifest from `base_url` and hashes every listed file under `install`, emitting
// "update:check_progress" for every fourth file and the last, then once with an empty name.
// Files that are missing, unreadable, folders or different go to to_download. A failed fetch
// is Http; a manifest path that leaves the game folder is Other. Both come before any event.
// Files are hashed on several threads; the events keep their order.
[[nodiscard]] Result<UpdatePlan> check_updates(const shell::AppHandle& app,
                                               const std::filesystem::path& install,
                                               std::string_view base_url);

// The forced plan: every manifest file, nothing examined, no event.
[[nodiscard]] Result<UpdatePlan> full_plan(std::string_view base_url);

// Downloads every entry of the plan into the game folder, up to six at once, each streamed into
// a partial sibling of its own, hashed and held to the manifest size as it arrives (a reply that
// declares another length, or a byte past the size, ends the apply with the size mismatch),
// checked against the digest and then put in place in one step; a path listed twice is one file,
// downloaded once from its last listing. Then it prunes orphans, emits the final
// "update-progress" and replaces the installed manifest whole (flushed first). Progress is one
// ordered stream: bytes_done and files_done count what has arrived and completed across the
// transfers, current_file names the file completed last (empty before the first). The first
// failure stops the other transfers and ends the apply, leaving no partial file behind and every
// file not yet replaced old and whole; partial files a killed apply left in the entries' folders
// are removed first. Entries whose path or url is unsafe refuse the whole plan before anything is
// written. Applies and SKSE installs into one game folder run one
// after the other.
[[nodiscard]] Result<void> apply_plan(const shell::AppHandle& app, const std::filesystem::path& install,
                                      const UpdatePlan& plan, std::string_view base_url);

// The commands: check_updates, force_check_updates and apply_updates take "installPath" (and
// apply_updates the "plan").
[[nodiscard]] shell::Outcome check_updates_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome force_check_updates_command(const shell::AppHandle& app,
                                                         const CommandArgs& args);
[[nodiscard]] shell::Outcome apply_updates_command(const shell::AppHandle& app, const CommandArgs& args);

}  // namespace app_lib::updater
