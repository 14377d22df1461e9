// The three taskkill runs of the forced shutdown.
#include "src/process.h"

#include "platform/process.h"

namespace app_lib::process {

// Lists the names in the order kill_skyrim tried them, each name in exactly one of the two arrays.
common::json::Ordered to_json(const KillResult& result) {
  common::json::Ordered out = common::json::Ordered::object();
  out["killed"] = result.killed;
  out["not_running"] = result.not_running;
  return out;
}

KillResult kill_skyrim() {
  KillResult result;
  for (const char* name : {"SkyrimSE.exe", "skse64_loader.exe", "SkyrimSELauncher.exe"}) {
    // Every name is tried whatever happened to the earlier ones. A taskkill that did not start, or
    // that exited non-zero, puts the name under not_running.
    auto status = platform::process::run_system_tool("taskkill", {"/F", "/IM", name});
    (status && status->success() ? result.killed : result.not_running).emplace_back(name);
  }
  return result;
}

shell::Outcome kill_skyrim_command(const shell::AppHandle&, const CommandArgs&) {
  return answer(kill_skyrim());
}

}  // namespace app_lib::process
