// The launcher's back end without a window (an AppCore holding what app_lib::configure()
// registers, temporary folders for its paths, calls through the real command handler), real fake
// programs (a bridge that records its argv, a taskkill first on PATH), and for the window tests a
// copy of a program laid out as an installation.
#pragma once

#include "common/testing/files.h"
#include "platform/process.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "shell/ipc.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::testing {

using common::testing::read_file;
using common::testing::TempDir;
using common::testing::write_script;
// The NUL-separated argv file a fake wrote, split.
[[nodiscard]] std::vector<std::string> read_argv(const std::filesystem::path& p);
// Polls for `p` (fakes move their records in place when complete) for up to 10 s.
[[nodiscard]] bool wait_for_file(const std::filesystem::path& p);
[[nodiscard]] bool process_exists(std::uint32_t pid);

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  // Unsets the variable for the life of the object.
  ScopedEnv(const char* name, std::nullopt_t);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

enum class BridgeMode { Waits, ExitsAtOnce };

// Fakes of the programs the launcher starts, recording into one folder: the system's taskkill
// (one line of NUL-separated arguments per run; it ends nothing) and the voice bridge (its argv
// in records/bridge.<pid>, moved in place when complete; one line on each output stream; then it
// sleeps or exits).
class FakePrograms {
 public:
  explicit FakePrograms(std::filesystem::path records);

  // Writes `bin_dir`/taskkill; put `bin_dir` first on PATH.
  void install_taskkill(const std::filesystem::path& bin_dir) const;
  // Writes `resource_dir`/binaries/embervale-mumble-bridge.exe.
  void install_bridge(const std::filesystem::path& resource_dir, BridgeMode mode = BridgeMode::Waits) const;

  [[nodiscard]] const std::filesystem::path& records() const { return m_records; }
  [[nodiscard]] std::filesystem::path bridge_argv(std::uint32_t pid) const;
  // Every bridge that has written its argv record.
  [[nodiscard]] std::vector<std::uint32_t> bridge_pids() const;
  // The argv of every taskkill run so far, oldest first.
  [[nodiscard]] std::vector<std::vector<std::string>> taskkill_runs() const;
  // Ends every recorded bridge still running, so a failed test leaves none behind.
  void kill_bridges() const;

 private:
  std::filesystem::path m_records;
};

// The answer to one call, or nothing when the handler did not take the name.
struct CallResult {
  bool handled = false;
  std::optional<shell::Outcome> outcome;
  int answers = 0;  // how many times the Reply sink ran
};

class TestApp {
 public:
  TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;
  // Stops a held bridge and waits for every task, so no process or task outlives the test.
  ~TestApp();

  [[nodiscard]] const shell::AppHandle& handle() const { return m_handle; }
  [[nodiscard]] const shell::Builder& builder() const { return m_builder; }
  [[nodiscard]] std::filesystem::path resource_dir() const { return m_root.path() / "resources"; }
  [[nodiscard]] std::filesystem::path local_data_dir() const { return m_root.path() / "local"; }
  [[nodiscard]] std::filesystem::path bridge_log() const {
    return local_data_dir() / "logs" / "mumble-bridge.log";
  }
  [[nodiscard]] std::filesystem::path records() const { return m_root.path() / "records"; }
  // Put first on PATH; holds the fake taskkill, which a test may replace.
  [[nodiscard]] std::filesystem::path bin_dir() const { return m_root.path() / "bin"; }
  // WINEPREFIX (the registry hives, "C:\Program Files") and APPDATA.
  [[nodiscard]] std::filesystem::path wine_prefix() const { return m_root.path() / "wine"; }
  [[nodiscard]] std::filesystem::path appdata() const { return m_root.path() / "appdata"; }

  // The fake bridge in resource_dir()/binaries (see FakePrograms).
  void install_fake_bridge(BridgeMode mode = BridgeMode::Waits) const {
    m_fakes.install_bridge(resource_dir(), mode);
  }
  [[nodiscard]] std::filesystem::path bridge_argv(std::uint32_t pid) const {
    return m_fakes.bridge_argv(pid);
  }
  [[nodiscard]] std::vector<std::vector<std::string>> taskkill_runs() const {
    return m_fakes.taskkill_runs();
  }

  // Sends one call through the builder's command handler and waits for its answer.
  CallResult call(std::string_view name, shell::Payload payload);
  // Sends one call without waiting; the future holds its first answer.
  std::future<shell::Outcome> start(std::string_view name, std::string args_json);
  CallResult call(std::string_view name, std::string args_json) {
    return call(name, shell::Payload{shell::JsonArgs{std::move(args_json)}});
  }

 private:
  TempDir m_root;
  FakePrograms m_fakes;
  std::optional<ScopedEnv> m_path;
  std::optional<ScopedEnv> m_wine_prefix;
  std::optional<ScopedEnv> m_appdata;
  shell::Builder m_builder;
  std::shared_ptr<shell::AppCore> m_core;
  shell::AppHandle m_handle;
};

// A copy of a windowed program in a folder laid out as an installation: the resource folder is
// the copy's own, with the fake bridge in binaries/; the fake taskkill is first on PATH; HOME,
// XDG_DATA_HOME and WINEPREFIX lie inside the folder; and WebKit gets the settings it needs
// under Xvfb. The environment holds while the object lives; bridges still running at its end are
// killed.
class InstalledCopy {
 public:
  InstalledCopy(const std::filesystem::path& program, std::string_view prefix);
  InstalledCopy(const InstalledCopy&) = delete;
  InstalledCopy& operator=(const InstalledCopy&) = delete;
  ~InstalledCopy();

  [[nodiscard]] const FakePrograms& fakes() const { return m_fakes; }
  [[nodiscard]] std::filesystem::path root() const { return m_root.path(); }
  [[nodiscard]] std::filesystem::path data_home() const { return m_root.path() / "data"; }
  [[nodiscard]] std::filesystem::path stderr_log() const { return m_root.path() / "stderr.log"; }
  void set_env(const char* name, const std::string& value) { m_env.emplace_back(name, value); }

  // Starts the copy with its standard error appended to stderr_log().
  [[nodiscard]] platform::process::Child start() const;
  // The exit status, or nullopt after killing the program when it outlives `limit`.
  [[nodiscard]] static std::optional<platform::process::ExitStatus> wait_for_exit(
      platform::process::Child& child, std::chrono::seconds limit);

 private:
  TempDir m_root;
  FakePrograms m_fakes;
  std::filesystem::path m_program;
  std::list<ScopedEnv> m_env;
};

// Outcome helpers for EXPECT_EQ.
[[nodiscard]] std::string describe(const std::optional<shell::Outcome>& outcome);
[[nodiscard]] std::string resolved(std::string_view json);
[[nodiscard]] std::string rejected(std::string_view text);

}  // namespace app_lib::testing
