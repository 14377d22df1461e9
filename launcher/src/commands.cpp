// The command table: one row per command, in the table's fixed order.
#include "src/commands.h"

#include "src/manifest.h"
#include "src/mumble.h"
#include "src/not_built.h"
#include "src/updater.h"
#include "src/voice.h"

namespace app_lib {
namespace {

constexpr Command command_table[] = {
    {"detect_skyrim", not_built::detect_skyrim},
    {"fetch_news", manifest::fetch_news_command},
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
    {"start_mumble", not_built::start_mumble},
    {"stop_mumble", mumble::stop_mumble_command},
    {"mumble_status", mumble::mumble_status_command},
    {"collect_diagnose", not_built::collect_diagnose},
    {"fetch_prereqs", not_built::fetch_prereqs},
    {"install_skse", not_built::install_skse},
    {"install_vcredist", not_built::install_vcredist},
    {"add_defender_exclusion", not_built::add_defender_exclusion},
    {"read_installed_version", updater::read_installed_version_command},
    {"verify_critical_files", not_built::verify_critical_files},
};

}  // namespace

std::span<const Command> commands() {
  return command_table;
}

}  // namespace app_lib
