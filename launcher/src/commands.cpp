// The command table: one row per command, in the table's fixed order.
#include "src/commands.h"

#include "src/manifest.h"
#include "src/critical_files.h"
#include "src/launch.h"
#include "src/mumble.h"
#include "src/not_built.h"
#include "src/ping.h"
#include "src/process.h"
#include "src/settings.h"
#include "src/skyrim.h"
#include "src/updater.h"
#include "src/voice.h"

namespace app_lib {
namespace {

constexpr Command command_table[] = {
    {"detect_skyrim", not_built::detect_skyrim},
    {"fetch_news", manifest::fetch_news_command},
    {"detect_skyrim", skyrim::detect_skyrim_command},
    {"fetch_news", not_built::fetch_news},
    {"fetch_manifest", not_built::fetch_manifest},
    {"check_updates", not_built::check_updates},
    {"force_check_updates", not_built::force_check_updates},
    {"kill_skyrim", process::kill_skyrim_command},
    {"apply_updates", not_built::apply_updates},
    {"write_client_settings", settings::write_client_settings_command},
    {"read_client_settings", settings::read_client_settings_command},
    {"ping_server", ping::ping_server_command},
    {"launch_game", launch::launch_game_command},
    {"fetch_manifest", manifest::fetch_manifest_command},
    {"check_updates", updater::check_updates_command},
    {"force_check_updates", updater::force_check_updates_command},
    {"kill_skyrim", not_built::kill_skyrim},
    {"apply_updates", updater::apply_updates_command},
    {"write_client_settings", not_built::write_client_settings},
    {"read_client_settings", not_built::read_client_settings},
    {"ping_server", not_built::ping_server},
    {"launch_game", not_built::launch_game},
    {"start_voice_bridge", voice::start_voice_bridge_command},
    {"stop_voice_bridge", voice::stop_voice_bridge_command},
    {"voice_bridge_status", voice::voice_bridge_status_command},
    {"ensure_mumble_installed", not_built::ensure_mumble_installed},
    {"start_mumble", mumble::start_mumble_command},
    {"stop_mumble", mumble::stop_mumble_command},
    {"mumble_status", mumble::mumble_status_command},
    {"collect_diagnose", not_built::collect_diagnose},
    {"fetch_prereqs", not_built::fetch_prereqs},
    {"install_skse", not_built::install_skse},
    {"install_vcredist", not_built::install_vcredist},
    {"add_defender_exclusion", not_built::add_defender_exclusion},
    {"read_installed_version", not_built::read_installed_version},
    {"verify_critical_files", critical_files::verify_critical_files_command},
    {"read_installed_version", updater::read_installed_version_command},
    {"verify_critical_files", not_built::verify_critical_files},
};

}  // namespace

std::span<const Command> commands() {
  return command_table;
}

}  // namespace app_lib
