// Start-up, the command functions, their argument reading and the command handler.
#include "src/lib.h"

#include "config/config.h"

#include "common/json_write.h"
#include "common/log.h"
#include "platform/thread.h"
#include "shell/native_host.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace app_lib {
namespace {

namespace json = common::json;

// Each unbuilt command returns this error::Other, so the page is rejected with, for example,
// "fetch_news is not built yet".
Result<void> not_built(std::string_view command) {
  return error::Other{std::string(command) + " is not built yet"};
}

// Replies: the value as compact JSON (null for none), a failure as its display text.
shell::Outcome answer(const Result<void>& r) {
  if (!r) return shell::Rejected{r.error().display()};
  return shell::Resolved{"null"};
}

// Chosen for any Result<T> because it is more specialised than the plain-value overload below; the
// success value goes through the to_json overload for T.
template <class T>
shell::Outcome answer(const Result<T>& r) {
  if (!r) return shell::Rejected{r.error().display()};
  return shell::Resolved{json::dump(to_json(*r))};
}

// For commands whose work returns a bare value, such as voice::BridgeStatus or
// mumble::MumbleStatus, which cannot fail and so always resolve.
template <class T>
shell::Outcome answer(const T& value) {
  return shell::Resolved{json::dump(to_json(value))};
}

shell::Outcome refuse(const ArgError& e) {
  return shell::Rejected{e.text()};
}

// Reads a JSON array whose every element must be a string; the first non-string element fails the
// whole argument.
json::Result<std::vector<std::string>> read_strings(const json::Value& v) {
  return json::read_array(v, "a sequence", json::read_string);
}

// The bodies of the commands that read one installPath and nothing else.
template <Result<void> (*work)(const std::string&)>
shell::Outcome with_install_path(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", json::read_string);
  if (!install_path) return refuse(install_path.error());
  return answer(work(*install_path));
}

// Arguments are read in order and the first failure rejects at once, so later keys are never
// looked at.
shell::Outcome call_check_updates(const shell::AppHandle& app, const CommandArgs& args) {
  auto install_path = args.required("installPath", json::read_string);
  if (!install_path) return refuse(install_path.error());
  return answer(check_updates(app, *install_path));
}

// A call with a bad installPath and a bad plan is rejected only for installPath, because plan is
// read second.
shell::Outcome call_apply_updates(const shell::AppHandle& app, const CommandArgs& args) {
  auto install_path = args.required("installPath", json::read_string);
  if (!install_path) return refuse(install_path.error());
  auto plan = args.required("plan", updater::read_plan);
  if (!plan) return refuse(plan.error());
  return answer(apply_updates(app, *install_path, *plan));
}

shell::Outcome call_write_client_settings(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", json::read_string);
  if (!install_path) return refuse(install_path.error());
  auto prefs = args.required("prefs", settings::read_prefs);
  if (!prefs) return refuse(prefs.error());
  return answer(write_client_settings(*install_path, *prefs));
}

shell::Outcome call_ping_server(const shell::AppHandle&, const CommandArgs& args) {
  auto server_ip = args.required("serverIp", json::read_string);
  if (!server_ip) return refuse(server_ip.error());
  // read_u16 decides the range; its failure message becomes the detail of the "invalid args
  // `serverPort`" rejection.
  auto server_port = args.required("serverPort", json::read_u16);
  if (!server_port) return refuse(server_port.error());
  return answer(ping_server(*server_ip, *server_port));
}

shell::Outcome call_start_voice_bridge(const shell::AppHandle& app, const CommandArgs& args) {
  // username is optional: absent or JSON null reaches start_voice_bridge as nullopt rather than as
  // a rejection.
  auto username = args.optional("username", json::read_string);
  if (!username) return refuse(username.error());
  return answer(start_voice_bridge(app, *username));
}

shell::Outcome call_start_mumble(const shell::AppHandle& app, const CommandArgs& args) {
  auto username = args.required("username", json::read_string);
  if (!username) return refuse(username.error());
  return answer(start_mumble(app, *username));
}

shell::Outcome call_install_skse(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", json::read_string);
  if (!install_path) return refuse(install_path.error());
  // The entry is read with the prereqs reader, so a malformed entry is rejected before
  // install_skse runs.
  auto entry = args.required("entry", prereqs::read_entry);
  if (!entry) return refuse(entry.error());
  return answer(app_lib::install_skse(*install_path, *entry));
}

shell::Outcome call_install_vcredist(const shell::AppHandle& app, const CommandArgs& args) {
  auto entry = args.required("entry", prereqs::read_entry);
  if (!entry) return refuse(entry.error());
  return answer(app_lib::install_vcredist(app, *entry));
}

shell::Outcome call_verify_critical_files(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", json::read_string);
  if (!install_path) return refuse(install_path.error());
  auto paths = args.required("paths", read_strings);
  if (!paths) return refuse(paths.error());
  return answer(verify_critical_files(*install_path, *paths));
}

using App = const shell::AppHandle&;
using Args = const CommandArgs&;

// Captureless lambdas convert to the body function pointer. The array has static storage, which is
// what lets commands() hand out a span that outlives any handler.
constexpr Command command_table[] = {
    {"detect_skyrim", [](App, Args) { return answer(detect_skyrim()); }},
    {"fetch_news", [](App, Args) { return answer(fetch_news()); }},
    {"fetch_manifest", [](App, Args) { return answer(fetch_manifest()); }},
    {"check_updates", call_check_updates},
    {"force_check_updates", with_install_path<force_check_updates>},
    {"kill_skyrim", [](App, Args) { return answer(kill_skyrim()); }},
    {"apply_updates", call_apply_updates},
    {"write_client_settings", call_write_client_settings},
    {"read_client_settings", with_install_path<read_client_settings>},
    {"ping_server", call_ping_server},
    {"launch_game", with_install_path<launch_game>},
    {"start_voice_bridge", call_start_voice_bridge},
    {"stop_voice_bridge", [](App app, Args) { return answer(stop_voice_bridge(app)); }},
    {"voice_bridge_status", [](App app, Args) { return answer(voice_bridge_status(app)); }},
    {"ensure_mumble_installed", [](App app, Args) { return answer(ensure_mumble_installed(app)); }},
    {"start_mumble", call_start_mumble},
    {"stop_mumble", [](App app, Args) { return answer(stop_mumble(app)); }},
    {"mumble_status", [](App app, Args) { return answer(mumble_status(app)); }},
    {"collect_diagnose", with_install_path<collect_diagnose>},
    {"fetch_prereqs", [](App, Args) { return answer(fetch_prereqs()); }},
    {"install_skse", call_install_skse},
    {"install_vcredist", call_install_vcredist},
    {"add_defender_exclusion", with_install_path<add_defender_exclusion>},
    {"read_installed_version", with_install_path<read_installed_version>},
    {"verify_critical_files", call_verify_critical_files},
};

// Runs a body; whatever it throws still answers the call.
shell::Outcome run_body(const Command& command, const shell::AppHandle& app, const shell::Payload& payload) {
  // The exception text is copied out of the catch blocks, so logging and building the rejection
  // happen after the handlers have finished.
  std::string what;
  try {
    // Built inside the try, so anything thrown while parsing the payload is answered like a
    // throwing body.
    const CommandArgs args(command.name, payload);
    return command.body(app, args);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // Anything not derived from std::exception gives "internal error: unknown exception".
    what = "unknown exception";
  }
  common::log::get("app_lib")->error("command {} failed: {}", command.name, what);
  return shell::Rejected{"internal error: " + what};
}

// Only window-destroyed stops the voice processes; close requests, moves and the like do not.
void on_window_event(const shell::AppHandle& app, std::string_view, shell::WindowEvent event) {
  // Other window events return here without touching the voice state.
  if (event != shell::WindowEvent::Destroyed) return;
  // New bridges are refused before the running one is stopped. The results of both stops are
  // discarded, because the window is gone and there is no caller to answer.
  voice::refuse_new_bridges(app);
  (void)voice::stop_bridge_impl(app);
  (void)mumble::kill_impl(app);
}

#if defined(EMBERVALE_TEST_HOOKS)
// Test builds only: with EMBERVALE_TEST_START_BRIDGE=<name> the window's first event starts the
// bridge as the page's start_voice_bridge would, so that start-up tests can close a window that
// holds one.
void start_bridge_for_tests(const shell::AppHandle& app, std::string_view, shell::WindowEvent event) {
  // The static once_flag means at most one test bridge per process, started by the first
  // non-destroyed event seen while the variable is set.
  static std::once_flag once;
  const char* name = std::getenv("EMBERVALE_TEST_START_BRIDGE");
  if (name == nullptr || event == shell::WindowEvent::Destroyed) return;
  std::call_once(once, [&] {
    // A failed start is only logged; the window event carries no reply to report it through.
    auto started = voice::spawn_bridge_impl_with_username(app, std::string(name));
    if (!started) common::log::get("app_lib")->error("test bridge: {}", started.error().display());
  });
}
#endif

// 8 * 1024 * 1024 = 8,388,608 bytes, the stack size asked for the context thread.
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Builds the context on a named thread with an 8 MiB stack and waits for it; nullopt after a
// failure, which has been reported on standard error.
std::optional<shell::Context> build_context_on_big_stack() {
  std::optional<shell::Context> context;
  // The context is captured by reference; run_and_join joins before returning, so the write inside
  // the thread is complete before it is read below.
  auto started = platform::thread::run_and_join("build-context", context_stack_bytes, [&context] {
    auto built = config::build_context();
    // A build failure leaves context empty, so the function still returns nullopt even though the
    // thread itself started.
    if (!built) {
      std::fprintf(stderr, "error while building the application context: %s\n", built.error().text().c_str());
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

// command and payload are only referenced, not copied; command comes from the table's static
// names. An empty JSON text is parsed as "{}", so a call with no arguments reads every key as
// absent.
CommandArgs::CommandArgs(std::string_view command, const shell::Payload& payload) : m_command(command) {
  if (const auto* text = std::get_if<shell::JsonArgs>(&payload)) {
    m_parsed = json::parse(text->text.empty() ? std::string_view("{}") : std::string_view(text->text));
  } else {
    // A bytes payload leaves m_parsed empty; find checks m_bytes first, so m_parsed is never
    // dereferenced in that case.
    m_bytes = true;
  }
}

ArgResult<const json::Value*> CommandArgs::find(std::string_view key) const {
  if (m_bytes) {
    return invalid(key, "command " + std::string(m_command) + " expected a value for key " +
                            std::string(key) + " but the IPC call used a bytes payload");
  }
  // Text that failed to parse rejects whichever key is read first, with the parser's own
  // description as the detail.
  if (!*m_parsed) return invalid(key, m_parsed->error().describe());
  const json::Value* found = nullptr;
  // A parsed value that is not an object leaves found null, so every key reads as absent.
  if (const auto* members = std::get_if<json::Object>(&(*m_parsed)->data())) {
    // The loop does not stop at the first match. It scans every member so that
    // {"installPath":"a","installPath":"b"} is rejected as "duplicate field `installPath`" instead
    // of silently taking one value.
    for (const auto& [name, value] : *members) {
      if (name != key) continue;
      if (found != nullptr) return invalid(key, "duplicate field `" + std::string(key) + "`");
      found = &value;
    }
  }
  return found;
}

ArgError CommandArgs::missing(std::string_view key) const {
  // For launch_game without installPath this yields "invalid args `installPath` for command
  // `launch_game`: command launch_game missing required key installPath".
  return invalid(key, "command " + std::string(m_command) + " missing required key " + std::string(key));
}

ArgError CommandArgs::invalid(std::string_view key, std::string_view detail) const {
  return ArgError(key, m_command, detail);
}

ArgError::ArgError(std::string_view key, std::string_view command, std::string_view detail)
    : m_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
             "`: " + std::string(detail)) {}

std::span<const Command> commands() {
  return command_table;
}

shell::CommandHandler make_command_handler(std::span<const Command> table) {
  // The span is captured by value, so the handler holds only a view of the table; the rows
  // themselves must stay alive.
  return [table](const shell::AppHandle& app, std::string_view name, shell::Payload& payload,
                 shell::Reply& reply) {
    const Command* command = nullptr;
    // A linear scan with no early exit: if two rows shared a name, the later one would be used.
    for (const auto& row : table) {
      if (row.name == name) command = &row;
    }
    // Returning false leaves payload and reply untouched, so the shell can answer the unknown name
    // itself.
    if (command == nullptr) return false;
    // The payload and reply are moved into the task, and the handler returns true before the body
    // runs; the reply is settled later on the app's task executor.
    boost::asio::post(app.tasks(),
                      [app, command, payload = std::move(payload), reply = std::move(reply)]() mutable {
                        shell::Outcome outcome = run_body(*command, app, payload);
                        if (auto* ok = std::get_if<shell::Resolved>(&outcome)) {
                          reply.resolve(std::move(ok->json));
                        } else {
                          // Every outcome that is not Resolved is taken as Rejected here.
                          reply.reject(std::move(std::get<shell::Rejected>(outcome).text));
                        }
                      });
    return true;
  };
}

void configure(shell::Builder& builder) {
  // The two voice states are registered before the window-event hook that stops them, and before
  // the command handler whose bodies reach them through the app.
  builder.manage(std::make_shared<voice::VoiceBridgeState>());
  builder.manage(std::make_shared<mumble::VoiceMumbleState>());
  builder.on_window_event(on_window_event);
  for (auto facility : {shell::Facility::Opener, shell::Facility::Dialog, shell::Facility::Shell,
                        shell::Facility::Process, shell::Facility::Fs, shell::Facility::Updater}) {
    builder.plugin(facility);
  }
  builder.invoke_handler(make_command_handler());
}

int run_with_host(const Host& host) {
  // Only errors and worse are logged from start-up on.
  common::log::init(spdlog::level::err);
  shell::Builder builder;
  configure(builder);
  // The builder is configured before the context is built. When the context fails, the host is
  // never called and the start-up failure code is returned.
  auto context = build_context_on_big_stack();
  if (!context) return shell::startup_failure_exit_code;
  return host(std::move(builder), std::move(*context));
}

int run() {
  return run_with_host([](shell::Builder&& builder, shell::Context&& context) {
#if defined(EMBERVALE_TEST_HOOKS)
    // The test hook is registered only in test builds and only after configure, so the production
    // hooks stay in place.
    builder.on_window_event(start_bridge_for_tests);
#endif
    return shell::run_native(std::move(builder), std::move(context));
  });
}

// Every stub from here on ignores its parameters. Its command's body still reads and checks the
// arguments first, so bad arguments are rejected before the "not built yet" failure.
Result<void> detect_skyrim() {
  return not_built("detect_skyrim");
}
Result<void> fetch_news() {
  return not_built("fetch_news");
}
Result<void> fetch_manifest() {
  return not_built("fetch_manifest");
}
Result<void> check_updates(const shell::AppHandle&, const std::string&) {
  return not_built("check_updates");
}
Result<void> force_check_updates(const std::string&) {
  return not_built("force_check_updates");
}
Result<void> kill_skyrim() {
  return not_built("kill_skyrim");
}
Result<void> apply_updates(const shell::AppHandle&, const std::string&, const updater::UpdatePlan&) {
  return not_built("apply_updates");
}
Result<void> write_client_settings(const std::string&, const settings::ClientPrefs&) {
  return not_built("write_client_settings");
}
Result<void> read_client_settings(const std::string&) {
  return not_built("read_client_settings");
}
Result<void> ping_server(const std::string&, std::uint16_t) {
  return not_built("ping_server");
}
Result<void> launch_game(const std::string&) {
  return not_built("launch_game");
}

// Forwards the optional username unchanged; spawn_bridge_impl_with_username handles nullopt.
Result<voice::BridgeStatus> start_voice_bridge(const shell::AppHandle& app,
                                               const std::optional<std::string>& username) {
  return voice::spawn_bridge_impl_with_username(app, username);
}
voice::BridgeStatus stop_voice_bridge(const shell::AppHandle& app) {
  return voice::stop_bridge_impl(app);
}
voice::BridgeStatus voice_bridge_status(const shell::AppHandle& app) {
  return voice::bridge_status_impl(app);
}

Result<void> ensure_mumble_installed(const shell::AppHandle&) {
  return not_built("ensure_mumble_installed");
}
Result<void> start_mumble(const shell::AppHandle&, const std::string&) {
  return not_built("start_mumble");
}
mumble::MumbleStatus stop_mumble(const shell::AppHandle& app) {
  return mumble::kill_impl(app);
}
// The app handle is not used; status_impl takes no arguments.
mumble::MumbleStatus mumble_status(const shell::AppHandle&) {
  return mumble::status_impl();
}

Result<void> collect_diagnose(const std::string&) {
  return not_built("collect_diagnose");
}
Result<void> fetch_prereqs() {
  return not_built("fetch_prereqs");
}
Result<void> install_skse(const std::string&, const prereqs::PrereqEntry&) {
  return not_built("install_skse");
}
Result<void> install_vcredist(const shell::AppHandle&, const prereqs::PrereqEntry&) {
  return not_built("install_vcredist");
}
Result<void> add_defender_exclusion(const std::string&) {
  return not_built("add_defender_exclusion");
}
Result<void> read_installed_version(const std::string&) {
  return not_built("read_installed_version");
}
Result<void> verify_critical_files(const std::string&, const std::vector<std::string>&) {
  return not_built("verify_critical_files");
}

}  // namespace app_lib
