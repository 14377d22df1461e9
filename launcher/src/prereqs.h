// The prerequisites of the client that other makers publish (the SKSE archive, the
// redistributable installer): their manifest and verified download, the SKSE archive unpacked
// into the game folder, the redistributable's silent run and the Defender exclusion.
#pragma once

#include "src/command.h"
#include "src/error.h"
#include "src/partial_file.h"

#include "common/json_write.h"
#include "common/strict_json.h"
#include "platform/process.h"
#include "shell/app.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::prereqs {

struct PrereqEntry {
  std::string url;  // absolute when it begins with "http", else appended to the vendor base URL
  std::string sha256;
  std::uint64_t size = 0;  // the file's size in bytes: the download is held to it
  std::string version;
};

struct PrereqsManifest {
  PrereqEntry skse;
  PrereqEntry vcredist;
};

// Strict readers (every key required; object or array form; "struct PrereqEntry",
// "struct PrereqsManifest").
[[nodiscard]] common::json::Result<PrereqEntry> read_entry(const common::json::Value& v);
[[nodiscard]] common::json::Result<PrereqsManifest> read_manifest(const common::json::Value& v);
[[nodiscard]] common::json::Ordered to_json(const PrereqEntry& entry);
[[nodiscard]] common::json::Ordered to_json(const PrereqsManifest& manifest);

// GET <vendor base>/embervale/prereqs.json with a fresh client, whatever the status; fails with
// the HTTP client's own error (its text is the command's rejection).
[[nodiscard]] error::HttpResult<PrereqsManifest> fetch_prereqs();

// The file `entry` names (a relative url joined to the vendor base and held to its host),
// streamed into a partial sibling of `target` (made once a status below 400 arrived) under a cap
// of 512 MiB, held to the entry's size as it arrives (file_sink::FileSink) and checked against
// its size and digest, byte for byte; the verified partial file is the caller's to put in place
// or drop. Fails with Http (no response, a status from 400 to 599, a broken body, a body past the
// cap, which the error names), Other "size mismatch on <url>: ..." (a declared length or a body
// of another size, refused before a byte past the size is written), Io (the disk) or
// HashMismatch, whose path is the download URL; every failure leaves no partial file.
[[nodiscard]] Result<partial_file::PartialFile> download(const PrereqEntry& entry,
                                                         const std::filesystem::path& target,
                                                         partial_file::Flush flush = partial_file::Flush::No);

// Under the folder lock of the game folder (the apply's), so concurrent installs into one folder
// run one after the other: the archive downloaded into a partial file in the game folder (made
// when missing, and removed again when a failure leaves it empty), then
// skse_archive::extract_zip_into the folder, which a refused archive leaves as it was. The
// archive's partial file is removed on every path, also when the download fails part-way; memory
// does not grow with the archive's size.
[[nodiscard]] Result<void> install_skse(const std::string& install_path, const PrereqEntry& entry);

// Under the folder lock of <local data>/prereqs: the installer downloaded into a partial sibling
// of <local data>/prereqs/vc_redist.x64.exe, flushed, put in its place in one step (an older one
// stays until then, and the new one after the run), then run_vcredist.
[[nodiscard]] Result<void> install_vcredist(const shell::AppHandle& app, const PrereqEntry& entry);

// Runs the redistributable's installer silently ("/install" "/quiet" "/norestart"; the
// launcher's folder, environment and standard handles) and waits. Exit 0, and 1638 (another
// version already installed), succeed; any other code fails with Other "vc_redist exit code
// Some(N)" ("None" when a signal ended it); a start failure is Io.
[[nodiscard]] Result<void> run_vcredist(
    const std::filesystem::path& installer,
    const platform::process::Runner& run = platform::process::run_and_wait);

// Asks Defender, through "powershell" on the program search path, to exclude `install_path`
// from scanning. The folder reaches PowerShell only as an environment variable of the child,
// never inside the script text. Refused, with nothing run, unless it is an existing absolute
// folder. A start failure is Io; a non-zero exit (Defender refused, most often for want of
// administrator rights) is Other.
[[nodiscard]] Result<void> add_defender_exclusion(const std::string& install_path);

// The commands. fetch_prereqs rejects with the HTTP client's own text; the others with the
// LauncherError's display text.
[[nodiscard]] shell::Outcome fetch_prereqs_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome install_skse_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome install_vcredist_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome add_defender_exclusion_command(const shell::AppHandle& app,
                                                            const CommandArgs& args);

}  // namespace app_lib::prereqs
