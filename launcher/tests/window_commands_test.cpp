// Every launcher command through the real window (the test runs inside xvfb-run): a copy of the
// window test program whose folder holds a fake bridge in binaries/, a fake taskkill first on
// PATH, HOME, XDG_DATA_HOME and WINEPREFIX in a temporary folder. The program's page calls each
// command and a few near misses, reports every answer and the program closes its window.
#include "test_app.h"

#include "src/commands.h"

#include "platform/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <thread>

using namespace app_lib::testing;
namespace fs = std::filesystem;
namespace process = platform::process;
using nlohmann::json;

namespace {

class WindowCommands : public ::testing::Test {
 protected:
  WindowCommands() { m_copy.set_env("EMBERVALE_WINDOW_REPORT", report_path().string()); }

  [[nodiscard]] fs::path report_path() const { return m_copy.root() / "report.json"; }
  [[nodiscard]] std::string stderr_text() const { return read_file(m_copy.stderr_log()); }

  // Runs the program to its end; nullopt (after killing it) when it outlives `limit`.
  std::optional<process::ExitStatus> run(std::chrono::seconds limit) {
    auto child = m_copy.start();
    return InstalledCopy::wait_for_exit(child, limit);
  }

  InstalledCopy m_copy{WINDOW_APP_EXE, "embervale-window-commands"};
};

json rejection(std::string_view text) {
  return {{"ok", false}, {"error", text}};
}

}  // namespace

TEST_F(WindowCommands, EveryCommandIsAnsweredThroughTheWindow) {
  const auto status = run(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the window program did not end: " << stderr_text();
  EXPECT_EQ(status->code(), 0) << stderr_text();

  json report = json::parse(read_file(report_path()), nullptr, false);
  ASSERT_TRUE(report.is_object()) << "no report: " << stderr_text();
  ASSERT_FALSE(report.contains("fatal")) << report["fatal"];

  // The table's names, each answered in table order with a value or a rejection of its own.
  const auto table = app_lib::commands();
  json& answers = report["commands"];
  ASSERT_EQ(answers.size(), table.size());
  ASSERT_EQ(table.size(), 25U);
  json by_name = json::object();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string name(table[i].name);
    SCOPED_TRACE(name);
    json& answer = answers[i];
    ASSERT_EQ(answer["name"], name);
    if (answer["ok"] == false) {
      ASSERT_TRUE(answer["error"].is_string()) << answer;
      const std::string error = answer["error"];
      EXPECT_NE(error, "Command " + name + " not found");
      EXPECT_FALSE(error.starts_with("internal error")) << error;
    } else {
      EXPECT_EQ(answer["ok"], true) << answer;
      EXPECT_TRUE(answer.contains("value")) << answer;
    }
    answer.erase("name");
    by_name[name] = answer;
  }

  // The bridge started (only the copy's folder holds one), its log in the temporary local data.
  json& started = by_name["start_voice_bridge"];
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["value"]["running"], true);
  ASSERT_TRUE(started["value"]["pid"].is_number_unsigned()) << started;
  const auto bridge = started["value"]["pid"].get<std::uint32_t>();
  const std::string log_path = started["value"]["log_path"];
  EXPECT_TRUE(log_path.starts_with(m_copy.data_home().string() + "/")) << log_path;
  EXPECT_TRUE(log_path.ends_with("/logs/mumble-bridge.log")) << log_path;
  // stop_voice_bridge follows at once, often before the fake has written its argv record.
  for (const auto pid : m_copy.fakes().bridge_pids()) {
    EXPECT_EQ(pid, bridge);
    EXPECT_EQ(read_argv(m_copy.fakes().bridge_argv(pid)), (std::vector<std::string>{"--port", "19999"}));
  }
  EXPECT_FALSE(process_exists(bridge));

  const json stopped = {{"ok", true},
                        {"value", {{"running", false}, {"pid", nullptr}, {"log_path", nullptr}}}};
  EXPECT_EQ(by_name["stop_voice_bridge"], stopped);
  EXPECT_EQ(by_name["voice_bridge_status"], stopped);

  json& probes = report["probes"];
  EXPECT_EQ(probes["wrong_case"], rejection("Command Detect_skyrim not found"));
  EXPECT_EQ(probes["trailing_space"], rejection("Command detect_skyrim  not found"));
  EXPECT_EQ(probes["missing_key"],
            rejection("invalid args `installPath` for command `check_updates`: command "
                      "check_updates missing required key installPath"));
  EXPECT_EQ(probes["port_out_of_range"],
            rejection("invalid args `serverPort` for command `ping_server`: invalid "
                      "value: integer `70000`, expected u16"));
  EXPECT_EQ(probes["version"], (json{{"ok", true}, {"value", "0.2.10"}}));
  EXPECT_EQ(probes["set_title"], rejection("Command plugin:window|set_title not allowed by ACL"));
  EXPECT_EQ(probes["read_file"], rejection("forbidden path: /etc/passwd"));

  // stop_mumble, then the window-destroyed clean-up: every Mumble client of the user is ended.
  const std::vector<std::string> kill_mumble{"/F", "/IM", "mumble.exe"};
  const auto runs = m_copy.fakes().taskkill_runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), kill_mumble), 2)
      << read_file(m_copy.fakes().records() / "taskkill.log");
}
