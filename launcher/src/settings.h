// The game client's server settings: the record ClientPrefs and the client settings file
// "embervale5-client-settings.txt" in the game's plugins folder, which holds it with three fixed
// members.
#pragma once

#include "src/command.h"
#include "src/error.h"

#include "common/json_write.h"
#include "common/strict_json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace app_lib::settings {

struct ClientPrefs {
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::string server_master_key;
  std::string master;  // base URL of the master server: scheme and host, no trailing slash
};

inline constexpr std::uint16_t default_server_port = 25565;
inline constexpr std::string_view default_master_key = "brannoc-embervale";

// The master server's base URL, compiled in. Test builds take EMBERVALE_TEST_MASTER_BASE_URL when
// it is set.
[[nodiscard]] std::string master_base_url();

// The compiled-in default game server, port, key and master.
[[nodiscard]] ClientPrefs default_prefs();

// Strict reader (all four keys required; object or array form).
[[nodiscard]] common::json::Result<ClientPrefs> read_prefs(const common::json::Value& v);
[[nodiscard]] common::json::Ordered to_json(const ClientPrefs& prefs);

// `install_path` joined with Data, Platform and Plugins.
[[nodiscard]] std::filesystem::path plugins_dir(const std::filesystem::path& install_path);

// The client settings file of the game folder `install_path`, in plugins_dir. The launcher owns
// it: no release lists it, and pruning keeps it.
[[nodiscard]] std::filesystem::path settings_file(const std::filesystem::path& install_path);

// The whole file in plugins_dir(install_path), replaced through a temporary sibling; missing
// folders are created. Written under the folder lock of the game folder, the apply's, so saves at
// once run one after the other (the later one's prefs stay) and no pruning meets the temporary
// file. Io or Json.
[[nodiscard]] Result<void> write_client_settings(const std::filesystem::path& install_path,
                                                 const ClientPrefs& prefs);

// The file in plugins_dir(install_path). Nullopt when the file cannot be found; Io when it cannot
// be read as UTF-8 text, Json when the text is not JSON. Members that are absent or of the wrong
// kind fall back one by one.
[[nodiscard]] Result<std::optional<ClientPrefs>> read_client_settings(
    const std::filesystem::path& install_path);

// The commands: "installPath" (the game folder, used as given), and for the writer "prefs".
[[nodiscard]] shell::Outcome write_client_settings_command(const shell::AppHandle& app,
                                                           const CommandArgs& args);
[[nodiscard]] shell::Outcome read_client_settings_command(const shell::AppHandle& app,
                                                          const CommandArgs& args);

}  // namespace app_lib::settings
