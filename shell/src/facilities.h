// The page facilities behind "plugin:<facility>|<command>" keys that passed the permission check.
#pragma once

#include "shell/context.h"
#include "shell/host_ops.h"
#include "shell/ipc.h"
#include "updater_facility.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace shell {

struct FacilityEnv {
  const Context& context;
  HostOps& host;
  std::atomic<std::uint32_t>& next_listener;
  updater::Updater& updater;
};

// Answers `reply` now, or later for a dialog. Call on the host thread.
void run_facility(const FacilityEnv& env, std::string_view facility, std::string_view command,
                  const Payload& payload, Reply& reply);

}  // namespace shell
