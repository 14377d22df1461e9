// The launcher as it starts, in its native window, with one addition for the start-up tests:
// with EMBERVALE_TEST_START_BRIDGE=<name> the window's first event starts the bridge as the
// page's start_voice_bridge would, so that a test can close a window that holds one.
#include "src/startup.h"
#include "src/voice.h"

#include "common/log.h"
#include "shell/native_host.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

void start_bridge_once(const shell::AppHandle& app, std::string_view, shell::WindowEvent event) {
  static std::once_flag once;
  const char* name = std::getenv("EMBERVALE_TEST_START_BRIDGE");
  if (name == nullptr || event == shell::WindowEvent::Destroyed) return;
  std::call_once(once, [&] {
    auto started = app_lib::voice::spawn_bridge_impl_with_username(app, std::string(name));
    if (!started) common::log::get("app_lib")->error("test bridge: {}", started.error().display());
  });
}

}  // namespace

int main() {
  return app_lib::run_with_host([](shell::Builder&& builder, shell::Context&& context) {
    builder.on_window_event(start_bridge_once);
    return shell::run_native(std::move(builder), std::move(context));
  });
}
