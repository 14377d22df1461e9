// The launcher's back end as the shell sees it: start-up, the 25 commands the page calls by name
// (in the order of the command table), and the handler that dispatches them. Each command reads
// its arguments, calls the work of its module and shapes the reply; commands whose work is not
// built yet read their arguments and then fail with "<command> is not built yet".
#pragma once

#include "src/error.h"
#include "src/mumble.h"
#include "src/prereqs.h"
#include "src/settings.h"
#include "src/updater.h"
#include "src/voice.h"

#include "common/strict_json.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/ipc.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib {

// Logging, the builder, the application context (built on a thread with an 8 MiB stack), then
// the window and its event loop on the calling thread. Returns the process exit code: 0 once the
// window was destroyed, 101 for every start-up failure.
[[nodiscard]] int run();

// What shows the application and runs it to its end: the native window, or in tests the
// loopback host. Returns the exit code.
using Host = std::function<int(shell::Builder&& builder, shell::Context&& context)>;

// run() with another host: everything up to the host is the same.
[[nodiscard]] int run_with_host(const Host& host);

// Everything the launcher registers with the shell, in order: the two voice states, the
// window-destroyed clean-up, the facilities, the command handler. The test host uses it too.
void configure(shell::Builder& builder);

[[nodiscard]] Result<void> detect_skyrim();
[[nodiscard]] Result<void> fetch_news();
[[nodiscard]] Result<void> fetch_manifest();
[[nodiscard]] Result<void> check_updates(const shell::AppHandle& app, const std::string& install_path);
[[nodiscard]] Result<void> force_check_updates(const std::string& install_path);
[[nodiscard]] Result<void> kill_skyrim();
[[nodiscard]] Result<void> apply_updates(const shell::AppHandle& app, const std::string& install_path,
                                         const updater::UpdatePlan& plan);
[[nodiscard]] Result<void> write_client_settings(const std::string& install_path,
                                                 const settings::ClientPrefs& prefs);
[[nodiscard]] Result<void> read_client_settings(const std::string& install_path);
[[nodiscard]] Result<void> ping_server(const std::string& server_ip, std::uint16_t server_port);
[[nodiscard]] Result<void> launch_game(const std::string& install_path);
[[nodiscard]] Result<voice::BridgeStatus> start_voice_bridge(const shell::AppHandle& app,
                                                             const std::optional<std::string>& username);
[[nodiscard]] voice::BridgeStatus stop_voice_bridge(const shell::AppHandle& app);
[[nodiscard]] voice::BridgeStatus voice_bridge_status(const shell::AppHandle& app);
[[nodiscard]] Result<void> ensure_mumble_installed(const shell::AppHandle& app);
[[nodiscard]] Result<void> start_mumble(const shell::AppHandle& app, const std::string& username);
[[nodiscard]] mumble::MumbleStatus stop_mumble(const shell::AppHandle& app);
[[nodiscard]] mumble::MumbleStatus mumble_status(const shell::AppHandle& app);
[[nodiscard]] Result<void> collect_diagnose(const std::string& install_path);
[[nodiscard]] Result<void> fetch_prereqs();
[[nodiscard]] Result<void> install_skse(const std::string& install_path, const prereqs::PrereqEntry& entry);
[[nodiscard]] Result<void> install_vcredist(const shell::AppHandle& app, const prereqs::PrereqEntry& entry);
[[nodiscard]] Result<void> add_defender_exclusion(const std::string& install_path);
[[nodiscard]] Result<void> read_installed_version(const std::string& install_path);
[[nodiscard]] Result<void> verify_critical_files(const std::string& install_path,
                                                 const std::vector<std::string>& paths);

// Why an argument could not be read: the whole rejection text,
// "invalid args `<key>` for command `<command>`: <detail>".
class ArgError {
 public:
  ArgError() = default;
  ArgError(std::string_view key, std::string_view command, std::string_view detail);
  [[nodiscard]] const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

template <class T>
using ArgResult = boost::system::result<T, ArgError>;

// The arguments of one call, read key by key inside the command's task. Arguments that are not
// a JSON object hold no keys; a key given twice is an error; a bytes payload answers every
// key with the bytes-payload detail. Text that is not JSON at all gives the parser's message
// as the detail of the first key read.
class CommandArgs {
 public:
  // Both are borrowed for the life of the CommandArgs.
  CommandArgs(std::string_view command, const shell::Payload& payload);

  template <class F>
  using ReadType =
      typename decltype(std::declval<F>()(std::declval<const common::json::Value&>()))::value_type;

  // The value under `key`, read with `read` (a strict reader such as common::json::read_string).
  template <class F>
  [[nodiscard]] ArgResult<ReadType<F>> required(std::string_view key, F read) const {
    auto v = find(key);
    if (!v) return v.error();
    if (*v == nullptr) return missing(key);
    auto r = read(**v);
    if (!r) return invalid(key, r.error().message);
    return std::move(*r);
  }

  // Absent or null reads as nullopt.
  template <class F>
  [[nodiscard]] ArgResult<std::optional<ReadType<F>>> optional(std::string_view key, F read) const {
    auto v = find(key);
    if (!v) return v.error();
    if (*v == nullptr || (*v)->is_null()) return std::optional<ReadType<F>>{};
    auto r = read(**v);
    if (!r) return invalid(key, r.error().message);
    return std::optional<ReadType<F>>{std::move(*r)};
  }

 private:
  // The one value under `key`, or nullptr when the key is absent.
  [[nodiscard]] ArgResult<const common::json::Value*> find(std::string_view key) const;
  [[nodiscard]] ArgError missing(std::string_view key) const;
  [[nodiscard]] ArgError invalid(std::string_view key, std::string_view detail) const;

  std::string_view m_command;
  bool m_bytes = false;
  std::optional<common::json::Result<common::json::Value>> m_parsed;
};

// One row of the command table: the exact name and the body that reads the arguments, runs the
// command and answers.
struct Command {
  std::string_view name;
  shell::Outcome (*body)(const shell::AppHandle& app, const CommandArgs& args);
};

// The 25 commands, in table order.
[[nodiscard]] std::span<const Command> commands();

// A handler over `table`: a name that matches a row byte for byte starts its body as a task on
// the app's run time and returns true at once; any other name returns false (the shell then
// answers "Command <name> not found"). A body that throws is answered
// "internal error: <what>". `table` must outlive the handler.
[[nodiscard]] shell::CommandHandler make_command_handler(std::span<const Command> table = commands());

}  // namespace app_lib
