// The page facilities behind "plugin:<facility>|<command>" keys that passed the permission check.
#pragma once

#include "shell/builder.h"
#include "shell/context.h"
#include "shell/host_ops.h"
#include "shell/ipc.h"
#include "updater_facility.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace shell {

struct FacilityEnv {
  const Context& context;
  HostOps& host;
  std::atomic<std::uint32_t>& next_listener;
  updater::Updater& updater;
};

// Runs `command` of the facility named `facility`, which answers `reply` now or later (a
// dialog). The core facilities always exist, the others once the builder `added` them; for any
// other name it returns false and leaves `reply` alone. Call on the host thread.
[[nodiscard]] bool run_facility(const FacilityEnv& env, std::span<const Facility> added,
                                std::string_view facility, std::string_view command, const Payload& payload,
                                Reply& reply);

}  // namespace shell
