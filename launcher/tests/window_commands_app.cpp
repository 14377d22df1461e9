// The launcher's own command handler behind the real window, with a test page in place of the
// front end. Two test commands wrap the handler: "window_test_commands" answers the command
// table's names, "window_test_report" writes what the page saw to the file named by
// EMBERVALE_WINDOW_REPORT and then closes the window as its close button would.
#include "src/commands.h"
#include "src/startup.h"

#include "common/log.h"
#include "config/config.h"
#include "shell/native_host.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

namespace launcher_test {
shell::AssetStore window_page_assets();
}

namespace {

namespace fs = std::filesystem;

struct ListFree {
  void operator()(GList* list) const noexcept { g_list_free(list); }
};
using ListHandle = std::unique_ptr<GList, ListFree>;

// Runs from the main loop, after the report's reply has gone out.
gboolean close_windows(gpointer) {
  const ListHandle windows(gtk_window_list_toplevels());
  for (GList* w = windows.get(); w != nullptr; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) gtk_window_close(window);
  }
  return G_SOURCE_REMOVE;
}

// Written beside the target and renamed, so the test never reads half a report.
bool write_report(const std::string& text) {
  const char* target = std::getenv("EMBERVALE_WINDOW_REPORT");
  if (target == nullptr) return false;
  const fs::path partial = fs::path(target).concat(".partial");
  {
    std::ofstream out(partial, std::ios::binary);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  return !ec;
}

// Called on the GTK thread, as every call the page delivers.
bool handle(const shell::CommandHandler& launcher, const shell::AppHandle& app, std::string_view name,
            shell::Payload& args, shell::Reply& reply) {
  if (name == "window_test_commands") {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& command : app_lib::commands()) names.push_back(command.name);
    reply.resolve(names.dump());
  } else if (name == "window_test_report") {
    const auto* json = std::get_if<shell::JsonArgs>(&args);
    if (json == nullptr || !write_report(json->text)) {
      reply.reject("the report could not be written");
      return true;
    }
    reply.resolve("null");
    g_idle_add(close_windows, nullptr);
  } else {
    return launcher(app, name, args, reply);
  }
  return true;
}

}  // namespace

int main() {
  common::log::init(spdlog::level::err);
  auto context = app_lib::config::build_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().text().c_str());
    return shell::startup_failure_exit_code;
  }
  context->assets = launcher_test::window_page_assets();

  shell::Builder builder;
  app_lib::configure(builder);
  builder.invoke_handler([launcher = app_lib::make_command_handler(app_lib::commands())](
                             const shell::AppHandle& app, std::string_view name, shell::Payload& args,
                             shell::Reply& reply) { return handle(launcher, app, name, args, reply); });
  return shell::run_native(std::move(builder), std::move(*context));
}
