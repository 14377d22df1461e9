// Start-up of the launcher's back end: what it registers with the shell, and the order of
// logging, context and host.
#pragma once

#include "shell/builder.h"
#include "shell/context.h"

#include <functional>

namespace app_lib {

// What shows the application and runs it to its end: the native window, or in tests the
// loopback host. Returns the exit code.
using Host = std::function<int(shell::Builder&& builder, shell::Context&& context)>;

// Logging, the builder, the application context (built on a thread with an 8 MiB stack), then
// `host` on the calling thread. Returns the process exit code: the host's, or 101 for every
// start-up failure.
[[nodiscard]] int run_with_host(const Host& host);

// Everything the launcher registers with the shell, in order: the two voice states, the
// window-destroyed clean-up, the facilities, the command handler. The test host uses it too.
void configure(shell::Builder& builder);

}  // namespace app_lib
