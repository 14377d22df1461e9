// The native smoke test's program: the real configuration and permission set with the probe page,
// and a few commands through which the page reports what it saw. PROBE_DIR names the folder that
// holds "mode", the reports, "events.txt" and the "close" signal.
#include "config/config.h"
#include "shell/builder.h"
#include "shell/native_host.h"

#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace shell_test {
shell::AssetStore probe_assets();
}

namespace {

namespace fs = std::filesystem;

fs::path probe_dir() {
  const char* dir = std::getenv("PROBE_DIR");
  return dir == nullptr ? fs::path(".") : fs::path(dir);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void append_line(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

std::string mode() {
  const fs::path file = probe_dir() / "mode";
  std::string m = read_text(file);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  if (m.empty()) return "first";
  // A restart happens once: the process it starts sees the next mode.
  if (m == "restart") {
    std::ofstream(file) << "after-restart\n";
  }
  return m;
}

bool handle(const shell::AppHandle& app, std::string_view name, shell::Payload& args, shell::Reply& reply) {
  const auto* json = std::get_if<shell::JsonArgs>(&args);
  const std::string text = json == nullptr ? "null" : json->text;
  if (name == "probe_mode") {
    reply.resolve(nlohmann::json(mode()).dump());
  } else if (name == "probe_echo") {
    // From a worker, as command bodies run: two events, then the reply.
    boost::asio::post(app.tasks(), [app, text, r = std::move(reply)]() mutable {
      app.emit("probe-event", R"({"n":1})");
      app.emit("probe-event", R"({"n":2})");
      r.resolve(text);
    });
  } else if (name == "probe_throw") {
    throw std::runtime_error("boom");
  } else if (name == "probe_report") {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    const std::string m =
        parsed.is_object() && parsed.contains("mode") ? parsed["mode"].get<std::string>() : "fatal";
    const fs::path file = probe_dir() / ("report-" + m + "." + std::to_string(::getpid()) + ".json");
    std::ofstream(file.string() + ".tmp") << text;
    fs::rename(file.string() + ".tmp", file);
    reply.resolve("null");
  } else if (name == "probe_should_close") {
    reply.resolve(fs::exists(probe_dir() / "close") ? "true" : "false");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  auto context = app_lib::config::build_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().text().c_str());
    return shell::startup_failure_exit_code;
  }
  context->assets = shell_test::probe_assets();

  shell::Builder builder;
  builder.on_window_event([](const shell::AppHandle&, std::string_view label, shell::WindowEvent e) {
    if (e == shell::WindowEvent::CloseRequested)
      append_line(probe_dir() / "events.txt", std::string(label) + " close");
    if (e == shell::WindowEvent::Destroyed)
      append_line(probe_dir() / "events.txt", std::string(label) + " destroyed");
  });
  for (auto f : {shell::Facility::Opener, shell::Facility::Dialog, shell::Facility::Shell,
                 shell::Facility::Process, shell::Facility::Fs, shell::Facility::Updater}) {
    builder.plugin(f);
  }
  builder.invoke_handler(&handle);
  return shell::run_native(std::move(builder), std::move(*context));
}
