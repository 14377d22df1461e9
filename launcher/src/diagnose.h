// The diagnostics bundle: the logs of the script extender and of the client from fixed places
// and a short system description, packed into one ZIP file under the local data root and
// uploaded to the vendor host. The file stays on disk whether or not the upload succeeds.
#pragma once

#include "src/command.h"
#include "src/error.h"

#include "common/json_write.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::diagnose {

struct DiagnoseResult {
  std::string zip_path;
  bool uploaded = false;
  std::optional<std::string> upload_error;  // null exactly when uploaded
};

[[nodiscard]] common::json::Ordered to_json(const DiagnoseResult& result);

// The candidate log locations for the game folder, in collection order: its Data/Platform/Logs
// and Data/SKSE, the three SKSE folders under the home folder (USERPROFILE, else HOME; left out
// when neither is set), then SkyrimSE and the bundle folder under the platform's local
// application-data folder, where write_bundle writes (LOCALAPPDATA, and on Linux its XDG
// fallback; left out when it cannot be named). Whether they exist is decided while collecting.
[[nodiscard]] std::vector<std::filesystem::path> log_paths(const std::filesystem::path& game);

// The compact JSON of "system.json": arch, launcher_version, os and user, keys sorted.
[[nodiscard]] std::string system_info();

// Writes the bundle <local data root>/BrannocEmbervale/diagnose-<UTC stamp>.zip, under the
// platform's local application-data folder, and returns its path. Fails with Io when that folder
// cannot be named, when the folder or the file cannot be made, or a log path that is a
// file cannot be read; with Zip when such a file's name is already taken, "system.json" cannot
// be added or the archive cannot be finished. A file inside a collected folder that fails is
// left out (a repeated name), empty (it cannot be opened) or cut short (a read fails). Earlier
// bundles and the one being written are never collected, and folder links that lead back into
// a walked tree are not followed again. Calls run one at a time.
[[nodiscard]] Result<std::filesystem::path> write_bundle(const std::filesystem::path& game);

// POSTs the bundle to <vendor base>/embervale/report as application/zip; the reply must end
// within the document deadline of the bundle's last byte and stay within 64 KiB. nullopt when
// the host answered 2xx; otherwise why not: the system's text when the file cannot be read, the
// HTTP client's when no whole response came, else "HTTP <code> <standard reason phrase>".
[[nodiscard]] std::optional<std::string> upload(const std::filesystem::path& bundle);

// write_bundle, then upload; a failed upload does not fail the call.
[[nodiscard]] Result<DiagnoseResult> collect_and_upload(const std::string& install_path);

[[nodiscard]] shell::Outcome collect_diagnose_command(const shell::AppHandle& app, const CommandArgs& args);

}  // namespace app_lib::diagnose
