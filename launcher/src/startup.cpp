// Start-up: registration with the shell, the context on a big stack, the window-destroyed
// clean-up.
#include "src/startup.h"

#include "src/commands.h"
#include "src/http.h"
#include "src/mumble.h"
#include "src/voice.h"

#include "config/config.h"

#include "common/log.h"
#include "platform/thread.h"
#include "shell/app.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace app_lib {
namespace {

// Only window-destroyed stops the voice processes; close requests, moves and the like do not.
void on_window_event(const shell::AppHandle& app, std::string_view, shell::WindowEvent event) {
  if (event != shell::WindowEvent::Destroyed) return;
  voice::refuse_new_bridges(app);
  mumble::refuse_new_clients(app);
  (void)voice::stop_bridge_impl(app);
  (void)mumble::kill_impl(app);
}

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Builds the context on a named thread with an 8 MiB stack and waits for it; nullopt after a
// failure, which has been reported on standard error.
std::optional<shell::Context> build_context_on_big_stack() {
  std::optional<shell::Context> context;
  auto started = platform::thread::run_and_join("build-context", context_stack_bytes, [&context] {
    auto built = config::build_context();
    if (!built) {
      std::fprintf(stderr, "error while building the application context: %s\n",
                   built.error().text().c_str());
      return;
    }
    context = std::move(*built);
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().text().c_str());
    return std::nullopt;
  }
  return context;
}

}  // namespace

void configure(shell::Builder& builder) {
  builder.manage(std::make_shared<voice::VoiceBridgeState>());
  builder.manage(std::make_shared<mumble::VoiceMumbleState>());
  builder.on_window_event(on_window_event);
  for (auto facility : {shell::Facility::Opener, shell::Facility::Dialog, shell::Facility::Shell,
                        shell::Facility::Process, shell::Facility::Fs, shell::Facility::Updater}) {
    builder.plugin(facility);
  }
  builder.invoke_handler(make_command_handler(commands()));
}

int run_with_host(const Host& host) {
  common::log::init(spdlog::level::err);
  // libcurl's global set-up is not thread-safe: done once here, before any command runs.
  http::global_init();
  shell::Builder builder;
  configure(builder);
  auto context = build_context_on_big_stack();
  if (!context) return shell::startup_failure_exit_code;
  return host(std::move(builder), std::move(*context));
}

}  // namespace app_lib
