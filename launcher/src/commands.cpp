// The command table: one row per command, in the table's fixed order.
#include "src/commands.h"

#include "src/diagnose.h"
#include "src/mumble.h"
#include "src/not_built.h"
#include "src/prereqs.h"
#include "src/voice.h"

namespace app_lib {
namespace {

constexpr Command command_table[] = {
    {"detect_skyrim", not_built::detect_skyrim},
    {"fetch_news", not_built::fetch_news},
    {"fetch_manifest", not_built::fetch_manifest},
    {"check_updates", not_built::check_updates},
    {"force_check_updates", not_built::force_check_updates},
    {"kill_skyrim", not_built::kill_skyrim},
    {"apply_updates", not_built::apply_updates},
    {"write_client_settings", not_built::write_client_settings},
    {"read_client_settings", not_built::read_client_settings},
    {"ping_server", not_built::ping_server},
    {"launch_game", not_built::launch_game},
    {"start_voice_bridge", voice::start_voice_bridge_command},
    {"stop_voice_bridge", voice::stop_voice_bridge_command},
    {"voice_bridge_status", voice::voice_bridge_status_command},
    {"ensure_mumble_installed", mumble::ensure_mumble_installed_command},
    {"start_mumble", not_built::start_mumble},
    {"stop_mumble", mumble::stop_mumble_command},
    {"mumble_status", mumble::mumble_status_command},
    {"collect_diagnose", diagnose::collect_diagnose_command},
    {"fetch_prereqs", prereqs::fetch_prereqs_command},
    {"install_skse", prereqs::install_skse_command},
    {"install_vcredist", prereqs::install_vcredist_command},
    {"add_defender_exclusion", prereqs::add_defender_exclusion_command},
    {"read_installed_version", not_built::read_installed_version},
    {"verify_critical_files", not_built::verify_critical_files},
};

}  // namespace

std::span<const Command> commands() {
  return command_table;
}

}  // namespace app_lib
