// Application core, window notifications and the bounded drain at shut-down.
#include "runtime.h"

#include "platform/known_folders.h"

#include "common/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace shell {

// Fails before anything is allocated if either folder lookup fails, so an error never leaves a
// half-built core behind.
Result<std::shared_ptr<AppCore>> make_core(Builder& builder, const AppConfig& config, Channel::Wake wake) {
  auto local = platform::known_folders::local_app_data();
  if (!local) return Error("local application-data folder: " + local.error().text());
  auto exe = platform::known_folders::executable_path();
  if (!exe) return Error("resource folder: " + exe.error().text());

  auto core = std::make_shared<AppCore>();
  core->state = builder.take_state();
  // The per-application data folder sits under the local application-data folder, named after the
  // configured identifier.
  core->paths.local_data_dir = *local / platform::known_folders::path_from_utf8(config.identifier);
  core->paths.executable = *exe;
  // Resources are looked up in the folder that holds the executable itself.
  core->paths.resource_dir = exe->parent_path();
  core->channel = std::make_shared<Channel>(std::move(wake));
  return core;
}

void notify_window(const Builder& builder, const std::shared_ptr<AppCore>& core, std::string_view label,
                   WindowEvent event) {
  const AppHandle app(core);
  // One handle is made for each notification and shared by every listener, which all see the same
  // core.
  for (const auto& listener : builder.window_listeners()) listener(app, label, event);
}

void shut_down(AppCore& core, int exit_code, const std::function<void()>& last) {
  // The channel is closed first so that no new command bodies reach the pool while it drains.
  core.channel->close();
  std::promise<void> drained;
  auto done = drained.get_future();
  // tasks.join() has no timeout of its own, so it runs on a helper thread and the promise lets
  // this thread wait for it with a bound.
  std::thread joiner([&core, &drained] {
    core.tasks.join();
    drained.set_value();
  });
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    common::log::get("shell")->error("command bodies still running 5 s after the window closed; exiting");
    if (last) last();
    // std::_Exit does not flush stdio buffers, so anything `last` or the log printed is flushed
    // here first.
    std::fflush(nullptr);
    // std::_Exit runs no destructors, so the joiner, still joinable and still using this frame's
    // locals, is never destroyed.
    std::_Exit(exit_code);
  }
  joiner.join();
  if (last) last();
}

}  // namespace shell
