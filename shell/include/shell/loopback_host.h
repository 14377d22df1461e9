// The test-only host (built with the tests, never shipped): the same assets and the same command
// bridge over HTTP on 127.0.0.1 for headless Chromium, with a per-run token, Host and Origin
// checks, one event stream carrying replies and events in order, and /__test control endpoints.
#pragma once

#include "shell/builder.h"
#include "shell/context.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace shell {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Receives "http://127.0.0.1:<port>/#token=<hex>" once the host listens; when empty the URL is
  // printed on standard output instead.
  std::function<void(std::string_view url)> on_listening;
};

// Serves on the calling thread until POST /__test/close, which runs the window listeners as a
// window destruction would. Returns 0 then, or 101 when the host cannot start.
[[nodiscard]] int run_loopback(Builder&& builder, Context&& context, const LoopbackOptions& options);

}  // namespace shell
