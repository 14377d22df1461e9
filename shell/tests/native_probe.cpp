// The native smoke test's program: a frameless window configured like a small launcher with the
// probe page, and a few commands through which the page reports what it saw. PROBE_DIR names the
// folder that holds "mode", the reports, "events.txt" and the "close" signal.
#include "shell/builder.h"
#include "shell/native_host.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace shell_test {
// Declared here and used only as the window's asset store in probe_context.
shell::AssetStore probe_assets();
}

namespace {

namespace fs = std::filesystem;

// When PROBE_DIR is unset, the probe falls back to the working directory, so every file it reads
// or writes is in one folder.
fs::path probe_dir() {
  const char* dir = std::getenv("PROBE_DIR");
  return dir == nullptr ? fs::path(".") : fs::path(dir);
}

// A missing or unreadable file yields an empty string rather than an error, and mode() relies on
// that to start in "first".
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file is opened in append mode for each line, so lines written earlier, including those from
// a process that ran before a restart, are kept.
void append_line(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

std::string mode() {
  const fs::path file = probe_dir() / "mode";
  // Trailing newlines and spaces are trimmed, so a file holding "restart\n" reads as "restart". An
  // absent or blank file means "first".
  std::string m = read_text(file);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  if (m.empty()) return "first";
  // A restart happens once: the process it starts sees the next mode.
  if (m == "restart") {
    // The file is overwritten, so the restarted process reads "after-restart" while this call
    // still returns "restart".
    std::ofstream(file) << "after-restart\n";
  }
  return m;
}

// 16 x 16, opaque but for the four corner pixels.
constexpr std::array<std::uint8_t, 16 * 16 * 4> icon_pixels = [] {
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Index i covers four bytes per pixel: x is the column and y the row. For example, i = 60 is
    // pixel 15 at x 15, y 0, a corner, so its alpha is 0.
    const std::size_t x = i / 4 % 16;
    const std::size_t y = i / 4 / 16;
    // Only red and alpha are set. Green and blue stay 0 from the value-initialised array.
    px[i] = 200;
    px[i + 3] = (x == 0 || x == 15) && (y == 0 || y == 15) ? 0 : 255;
  }
  return px;
}();

// Builds the context for the native run: one frameless, resizable, centred window labelled "main"
// that loads index.html from the probe assets.
shell::Context probe_context() {
  shell::Context c;
  c.config.product_name = "Embervale Probe Window";
  c.config.version = shell::parse_semver("1.2.3").value();
  c.config.identifier = "test.embervale.native-probe";
  c.config.package_name = "embervale-native-probe";
  shell::WindowConfig& w = c.config.window;
  w.label = "main";
  w.url = "index.html";
  w.title = c.config.product_name;
  w.width = 960;
  w.height = 640;
  w.min_width = 720;
  w.min_height = 480;
  w.center = true;
  w.decorations = false;
  w.resizable = true;
  w.visible = true;
  w.focus = true;
  c.config.icon = shell::WindowIcon{16, 16, icon_pixels};

  // Local content only, in the window labelled "main". The last two fields are left empty.
  const shell::Grant main_only{shell::ExecutionContext::Local, {"main"}, {}, std::nullopt};
  for (const char* key :
       {"plugin:app|version", "plugin:event|listen", "plugin:window|is_decorated", "plugin:window|title",
        "plugin:window|close", "plugin:window|start_dragging", "plugin:opener|open_url", "plugin:shell|open",
        "plugin:process|restart", "plugin:fs|read_file"}) {
    // Every listed command key gets the same grant. A key that is not listed gets no grant here.
    c.permissions.allow(key, main_only);
  }
  shell::Scope opener;
  // Each pattern goes in as a {"url": pattern} object, the form url_in_scope matches. A bare
  // string entry would not count.
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back(nlohmann::json{{"url", pattern}});
  c.permissions.set_global_scope("opener", std::move(opener));
  // An empty fs scope allows no path, so read_file is granted but every path it is given falls
  // outside the scope.
  c.permissions.set_global_scope("fs", shell::Scope{});
  c.assets = shell_test::probe_assets();
  return c;
}

// Arguments that are not JsonArgs read as the text "null". Returns true when the name is handled
// and false for any other name.
bool handle(const shell::AppHandle& app, std::string_view name, shell::Payload& args, shell::Reply& reply) {
  const auto* json = std::get_if<shell::JsonArgs>(&args);
  const std::string text = json == nullptr ? "null" : json->text;
  if (name == "probe_mode") {
    reply.resolve(nlohmann::json(mode()).dump());
  } else if (name == "probe_echo") {
    // From a worker, as command bodies run: two events, then the reply.
    auto posted = app.tasks().post([app, text, r = std::move(reply)]() mutable {
      // Both events are emitted before the resolve, so the page sees n:1 and n:2 before the echoed
      // arguments come back.
      app.emit("probe-event", R"({"n":1})");
      app.emit("probe-event", R"({"n":2})");
      r.resolve(text);
    });
    // The reply was already moved into the lambda, so a refused post is reported by throwing
    // instead.
    if (!posted) throw std::runtime_error(posted.error().text());
  } else if (name == "probe_throw") {
    throw std::runtime_error("boom");
  } else if (name == "probe_report") {
    // Exceptions are off, so text that is not JSON parses to a discarded value, is not an object,
    // and is filed under the mode "fatal".
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    const std::string m =
        parsed.is_object() && parsed.contains("mode") ? parsed["mode"].get<std::string>() : "fatal";
    // The pid keeps reports from the processes before and after a restart apart, for example
    // report-first.1234.json and report-after-restart.1240.json.
    const fs::path file = probe_dir() / ("report-" + m + "." + std::to_string(::getpid()) + ".json");
    // The report is written to a .tmp file and then renamed, so anything watching the folder never
    // sees a half-written report.
    std::ofstream(file.string() + ".tmp") << text;
    fs::rename(file.string() + ".tmp", file);
    reply.resolve("null");
  } else if (name == "probe_should_close") {
    // The page learns to close only once a file named "close" exists in the probe folder.
    reply.resolve(fs::exists(probe_dir() / "close") ? "true" : "false");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  shell::Builder builder;
  builder.on_window_event([](const shell::AppHandle&, std::string_view label, shell::WindowEvent e) {
    // Each event adds one line, for example "main close" followed by "main destroyed".
    if (e == shell::WindowEvent::CloseRequested)
      append_line(probe_dir() / "events.txt", std::string(label) + " close");
    if (e == shell::WindowEvent::Destroyed)
      append_line(probe_dir() / "events.txt", std::string(label) + " destroyed");
  });
  for (auto f : {shell::Facility::Opener, shell::Facility::Dialog, shell::Facility::Shell,
                 shell::Facility::Process, shell::Facility::Fs, shell::Facility::Updater}) {
    builder.plugin(f);
  }
  // All commands the page invokes go to handle.
  builder.invoke_handler(&handle);
  // The builder and the context are handed over together. The process exit code is whatever
  // run_native returns.
  return shell::run_native(std::move(builder), probe_context());
}
