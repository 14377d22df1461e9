// The command table: one row per command, in the table's fixed order.
#include "src/commands.h"

#include "src/critical_files.h"
#include "src/diagnose.h"
#include "src/installed_manifest.h"
#include "src/launch.h"
#include "src/manifest.h"
#include "src/mumble.h"
#include "src/ping.h"
#include "src/prereqs.h"
#include "src/process.h"
#include "src/settings.h"
#include "src/skyrim.h"
#include "src/updater.h"
#include "src/voice.h"

namespace app_lib {
namespace {

// Each row pairs the exact name the page sends with its body. The handler matches names byte for
// byte, so two rows with one name would leave one unreachable. The count of rows is stated in
// commands.h and has to change with the table. Each body has the Command body signature: it reads
// its own arguments from CommandArgs and answers with a shell::Outcome.
constexpr Command command_table[] = {
    {"detect_skyrim", skyrim::detect_skyrim_command},
    {"fetch_news", manifest::fetch_news_command},
    {"fetch_manifest", manifest::fetch_manifest_command},
    {"check_updates", updater::check_updates_command},
    {"force_check_updates", updater::force_check_updates_command},
    {"kill_skyrim", process::kill_skyrim_command},
    {"apply_updates", updater::apply_updates_command},
    {"write_client_settings", settings::write_client_settings_command},
    {"read_client_settings", settings::read_client_settings_command},
    {"ping_server", ping::ping_server_command},
    {"launch_game", launch::launch_game_command},
    {"start_voice_bridge", voice::start_voice_bridge_command},
    {"stop_voice_bridge", voice::stop_voice_bridge_command},
    {"voice_bridge_status", voice::voice_bridge_status_command},
    {"ensure_mumble_installed", mumble::ensure_mumble_installed_command},
    {"start_mumble", mumble::start_mumble_command},
    {"stop_mumble", mumble::stop_mumble_command},
    {"mumble_status", mumble::mumble_status_command},
    {"collect_diagnose", diagnose::collect_diagnose_command},
    {"fetch_prereqs", prereqs::fetch_prereqs_command},
    {"install_skse", prereqs::install_skse_command},
    {"install_vcredist", prereqs::install_vcredist_command},
    {"add_defender_exclusion", prereqs::add_defender_exclusion_command},
    {"read_installed_version", installed_manifest::read_installed_version_command},
    {"verify_critical_files", critical_files::verify_critical_files_command},
};

}  // namespace

// The span views an array with static storage duration. It stays valid for the whole program,
// which meets make_command_handler's rule that its table outlive the handler.
std::span<const Command> commands() {
  return command_table;
}

}  // namespace app_lib
