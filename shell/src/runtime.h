// The parts of running an application that both hosts share: making the application core from the
// builder and the configuration, telling the window listeners, and the shut-down that drains the
// command pool.
#pragma once

#include "shell/app.h"
#include "shell/app_config.h"
#include "shell/builder.h"
#include "shell/channel.h"
#include "shell/error.h"

#include <functional>
#include <memory>
#include <string_view>

namespace shell {

// Takes the builder's managed state, resolves the folders from the identifier and creates the
// channel. Fails when the local application-data folder cannot be named.
[[nodiscard]] Result<std::shared_ptr<AppCore>> make_core(Builder& builder, const AppConfig& config,
                                                         Channel::Wake wake);

// Runs every window listener, in registration order, on the calling (host) thread.
void notify_window(const Builder& builder, const std::shared_ptr<AppCore>& core, std::string_view label,
                   WindowEvent event);

// After the window is gone: closes the channel, waits for the command pool to finish what it runs
// and holds, then runs `last`. A body still running after 5 s is abandoned: `last` runs and
// the process ends at once with `exit_code`, so a hung request cannot keep a closed launcher
// alive, nor keep it from what must happen at its end (the relaunch after a self-update).
void shut_down(AppCore& core, int exit_code, const std::function<void()>& last = {});

}  // namespace shell
