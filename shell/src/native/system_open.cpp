// The system's handler and the restart, through platform::process.
#include "system_open.h"

#include "platform/known_folders.h"
#include "platform/process.h"

#include <gio/gio.h>

#include <string>

namespace shell::native {
namespace {

namespace process = platform::process;

// A child that is let go: its Child reaps it once it ends.
Result<void> start_detached(process::SpawnSpec spec) {
  auto child = process::spawn(spec);
  // Only the spawn error's text is kept; on success the child is not waited for.
  if (!child) return Error(child.error().text());
  return {};
}

}  // namespace

Result<void> open_with_system_handler(std::string_view target) {
  const std::string t(target);
  // xdg-open comes first. If it is found but cannot be started, GIO is not tried and that start
  // error is returned.
  auto xdg_open = process::find_system_tool("xdg-open");
  if (xdg_open) {
    auto started = start_detached({.program = *xdg_open, .args = {t}});
    if (started) return {};
    return Error("cannot open " + t + ": " + started.error().text());
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(t.c_str(), nullptr, &error)) return {};
  // Reached only when both routes fail, so the message carries both why xdg-open was not found and
  // GIO's own error.
  Error e("cannot open " + t + ": no xdg-open on PATH (" + xdg_open.error().text() + "); " + error->message);
  g_error_free(error);
  return e;
}

Result<void> start_again(const std::filesystem::path& executable) {
  auto args = process::own_arguments();
  // Without this process's arguments nothing is spawned.
  if (!args) return Error("this program's arguments: " + args.error().text());
  return start_detached({.program = executable, .args = std::move(*args)});
}

}  // namespace shell::native
