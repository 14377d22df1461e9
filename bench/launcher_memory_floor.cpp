// The floor of bench/launcher_memory.sh: the launcher's window (its configuration: size, title,
// icon, identifier) on the shell's native host, showing an empty page, with no back end: no
// managed state, no facilities, no command handler, no permissions. Whatever the launcher
// measures above this is its own.
#include "config/config.h"
#include "shell/native_host.h"

#include "common/log.h"

#include <cstdio>
#include <utility>

namespace bench {

// The one empty page in memory_floor_page/, embedded at build time.
shell::AssetStore memory_floor_page();

}  // namespace bench

int main() {
  common::log::init(spdlog::level::err);
  auto context = app_lib::config::build_context();
  if (!context) {
    std::fprintf(stderr, "the launcher's configuration: %s\n", context.error().text().c_str());
    return shell::startup_failure_exit_code;
  }
  context->permissions = shell::PermissionSet();
  context->assets = bench::memory_floor_page();
  return shell::run_native(shell::Builder(), std::move(*context));
}
