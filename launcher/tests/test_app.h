// The launcher's back end without a window: an AppCore holding what app_lib::configure()
// registers, temporary folders for its paths, real fake programs (a bridge that records its
// argv, a taskkill first on PATH), and calls through the real command handler.
#pragma once

#include "common/testing/files.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "shell/ipc.h"

#include <chrono>
#include <filesystem>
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
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

enum class BridgeMode { Waits, ExitsAtOnce };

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

  // Writes binaries/embervale-mumble-bridge.exe: it records its argv in records()/bridge.<pid>,
  // writes one line to each output stream, then sleeps or exits.
  void install_fake_bridge(BridgeMode mode = BridgeMode::Waits);
  [[nodiscard]] std::filesystem::path bridge_argv(std::uint32_t pid) const;
  // The argv of every taskkill run so far, oldest first.
  [[nodiscard]] std::vector<std::vector<std::string>> taskkill_runs() const;

  // Sends one call through the builder's command handler and waits for its answer.
  CallResult call(std::string_view name, shell::Payload payload);
  CallResult call(std::string_view name, std::string args_json) {
    return call(name, shell::Payload{shell::JsonArgs{std::move(args_json)}});
  }

 private:
  TempDir m_root;
  std::optional<ScopedEnv> m_path;
  std::optional<ScopedEnv> m_wine_prefix;
  shell::Builder m_builder;
  std::shared_ptr<shell::AppCore> m_core;
  shell::AppHandle m_handle;
};

// Outcome helpers for EXPECT_EQ.
[[nodiscard]] std::string describe(const std::optional<shell::Outcome>& outcome);
[[nodiscard]] std::string resolved(std::string_view json);
[[nodiscard]] std::string rejected(std::string_view text);

}  // namespace app_lib::testing
