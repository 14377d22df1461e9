/*
 * Drives the launcher's voice-bridge and Mumble commands end to end through TestApp, which runs a
 * named command on JSON arguments and returns an outcome that is described as resolved or rejected
 * text. Each test installs a fake bridge executable that records its argv in a per-pid file and
 * writes lines into the shared bridge log. Those files show what the launcher passed and when the
 * child really started. The helpers check a start reply, poll the log, and build the lines one
 * fake writes.
 */
#include "src/voice.h"
#include "src/mumble.h"

#include "test_app.h"

#include "common/testing/log_capture.h"

#include "platform/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

using namespace app_lib::testing;
using common::testing::ModuleLogCapture;
namespace fs = std::filesystem;

namespace {

// The pid of a start_voice_bridge reply, after checking the rest of it.
std::uint32_t started_pid(const TestApp& app, const CallResult& r) {
  // The EXPECTs record failures without stopping the test, so each guard returns pid 0 instead of
  // dereferencing an empty outcome or a rejected variant.
  EXPECT_TRUE(r.outcome);
  if (!r.outcome) return 0;
  const auto* ok = std::get_if<shell::Resolved>(&*r.outcome);
  EXPECT_NE(ok, nullptr) << describe(r.outcome);
  if (ok == nullptr) return 0;
  // The reply must carry running true and the app's bridge log path; get throws if pid is missing
  // or not a number.
  auto value = nlohmann::json::parse(ok->json);
  EXPECT_EQ(value["running"], true);
  EXPECT_EQ(value["log_path"], app.bridge_log().string());
  return value["pid"].get<std::uint32_t>();
}

// Waits until the bridge log holds `text`; returns the log.
std::string wait_for_log(const TestApp& app, const std::string& text) {
  std::string log;
  // Rereads the whole log on each pass, up to 1000 passes of 10 ms (about ten seconds); on timeout
  // the last read is returned so the caller's comparison shows what was there.
  for (int i = 0; i < 1000 && (log = read_file(app.bridge_log())).find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log;
}

// The two lines one fake writes, e.g. pid 42 gives "out 42\nerr 42\n".
std::string bridge_lines(std::uint32_t pid) {
  return "out " + std::to_string(pid) + "\nerr " + std::to_string(pid) + "\n";
}

}  // namespace

// Null, missing and empty usernames add no argument. Any other name becomes a single argument
// joined to --mumble-username=, so spaces, quotes and leading dashes stay inside it rather than
// becoming separate options.
TEST(VoiceBridge, ArgumentsByUsername) {
  struct Case {
    std::string args;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"{}", {"--port", "19999"}},
      {R"({"username":null})", {"--port", "19999"}},
      {R"({"username":""})", {"--port", "19999"}},
      {R"({"username":"Ana María"})", {"--port", "19999", "--mumble-username=Ana María"}},
      {R"({"username":"a b\"c"})", {"--port", "19999", "--mumble-username=a b\"c"}},
      {R"({"username":"x\" --mumble-host evil"})",
       {"--port", "19999", "--mumble-username=x\" --mumble-host evil"}},
      {R"({"username":"--mumble-host=evil"})", {"--port", "19999", "--mumble-username=--mumble-host=evil"}},
  };
  // One app serves every case, so each start replaces the previous case's bridge; the per-pid argv
  // file keeps the results apart.
  TestApp app;
  app.install_fake_bridge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::uint32_t pid = started_pid(app, app.call("start_voice_bridge", c.args));
    ASSERT_TRUE(wait_for_file(app.bridge_argv(pid)));
    EXPECT_EQ(read_argv(app.bridge_argv(pid)), c.argv);
  }
}

TEST(VoiceBridge, TestBuildsTakeTheVoiceServerPortFromTheEnvironment) {
  TestApp app;
  app.install_fake_bridge();
  // With the variable set for this scope, --mumble-port=40123 goes between the fixed port and the
  // username.
  const ScopedEnv port("EMBERVALE_TEST_VOICE_SERVER_PORT", "40123");
  const std::uint32_t pid = started_pid(app, app.call("start_voice_bridge", R"({"username":"Ana"})"));
  ASSERT_TRUE(wait_for_file(app.bridge_argv(pid)));
  EXPECT_EQ(read_argv(app.bridge_argv(pid)),
            (std::vector<std::string>{"--port", "19999", "--mumble-port=40123", "--mumble-username=Ana"}));
}

TEST(VoiceBridge, SecondStartReplacesTheFirstAndAppendsToTheLog) {
  TestApp app;
  app.install_fake_bridge();
  // Seeding the log with "earlier\n" shows that a start appends to the log rather than truncating
  // it.
  fs::create_directories(app.bridge_log().parent_path());
  std::ofstream(app.bridge_log()) << "earlier\n";

  ModuleLogCapture logs("app_lib::voice");
  const std::uint32_t first = started_pid(app, app.call("start_voice_bridge", R"({"username":"Ana"})"));
  (void)wait_for_log(app, bridge_lines(first));
  const std::uint32_t second = started_pid(app, app.call("start_voice_bridge", R"({"username":"Ana"})"));
  ASSERT_NE(first, second);
  EXPECT_FALSE(process_exists(first)) << "the old bridge was killed and collected before the new one started";
  EXPECT_TRUE(process_exists(second));
  // Status reports log_path as null, although start replies carry the path.
  EXPECT_EQ(describe(app.call("voice_bridge_status", "{}").outcome),
            resolved(R"({"running":true,"pid":)" + std::to_string(second) + R"(,"log_path":null})"));
  EXPECT_EQ(wait_for_log(app, bridge_lines(second)),
            "earlier\n" + bridge_lines(first) + bridge_lines(second));

  const std::string lines = ::testing::PrintToString(logs.lines());
  // Only the first spawn line is matched with the full executable path under
  // resource_dir/binaries; the second is matched by its pid followed by a space.
  EXPECT_EQ(logs.count_starting("info [voice] bridge spawned pid=" + std::to_string(first) + " exe=" +
                                (app.resource_dir() / "binaries" / "embervale-mumble-bridge.exe").string()),
            1u)
      << lines;
  EXPECT_EQ(logs.count_starting("info [voice] bridge spawned pid=" + std::to_string(second) + " "), 1u)
      << lines;
  EXPECT_EQ(logs.count_starting("info [voice] bridge stopped"), 0u)
      << "a replaced bridge is not reported as stopped";
}

TEST(VoiceBridge, StatusForgetsABridgeThatEnded) {
  TestApp app;
  // ExitsAtOnce makes the fake end right after recording argv, so the launcher has to notice the
  // exit on its own.
  app.install_fake_bridge(BridgeMode::ExitsAtOnce);
  const std::uint32_t pid = started_pid(app, app.call("start_voice_bridge", "{}"));
  ASSERT_TRUE(wait_for_file(app.bridge_argv(pid)));
  const std::string stopped = resolved(R"({"running":false,"pid":null,"log_path":null})");
  std::string status;
  // Polls up to 500 times, 10 ms apart (about five seconds), until status reports nothing running.
  for (int i = 0; i < 500 && (status = describe(app.call("voice_bridge_status", "{}").outcome)) != stopped;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, stopped);
  EXPECT_EQ(describe(app.call("voice_bridge_status", "{}").outcome), stopped);
  ModuleLogCapture logs("app_lib::voice");
  // Stop with nothing held still resolves with the stopped shape.
  EXPECT_EQ(describe(app.call("stop_voice_bridge", "{}").outcome), stopped);
  EXPECT_EQ(logs.count_starting("info [voice] bridge stopped"), 0u) << "nothing was held any more";
}

TEST(VoiceBridge, StopKillsTheHeldBridge) {
  TestApp app;
  app.install_fake_bridge();
  const std::uint32_t pid = started_pid(app, app.call("start_voice_bridge", "{}"));
  ModuleLogCapture logs("app_lib::voice");
  EXPECT_EQ(describe(app.call("stop_voice_bridge", "{}").outcome),
            resolved(R"({"running":false,"pid":null,"log_path":null})"));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(logs.count_starting("info [voice] bridge stopped"), 1u);
}

TEST(VoiceBridge, FailedChecksLeaveTheHeldBridgeRunning) {
  TestApp app;
  app.install_fake_bridge();
  const std::uint32_t pid = started_pid(app, app.call("start_voice_bridge", "{}"));
  // Until the fake has read its script, removing the script would end it.
  ASSERT_TRUE(wait_for_file(app.bridge_argv(pid)));

  // The log folder is a file: the log cannot be opened.
  fs::remove_all(app.local_data_dir() / "logs");
  // A file where the logs folder should be makes opening the log fail with ENOTDIR (error 20)
  // before any spawn.
  std::ofstream(app.local_data_dir() / "logs") << "not a folder";
  EXPECT_EQ(describe(app.call("start_voice_bridge", "{}").outcome),
            rejected("open log: Not a directory (os error 20)"));
  EXPECT_TRUE(process_exists(pid));

  // With the file gone, later starts get past opening the log and fail only at the spawn stage.
  fs::remove(app.local_data_dir() / "logs");

  // What the system would refuse at the start is found before the held bridge is stopped.
  struct Case {
    std::string args, rejection;
  };
  // The launcher's own check refuses the NUL. The 200,000-character name exceeds the system's
  // argument size limit and gives E2BIG (error 7).
  const Case refused[] = {
      {R"({"username":"Ana\u0000Admin"})", "spawn bridge: the player name holds a NUL character"},
      {R"({"username":")" + std::string(200'000, 'a') + R"("})",
       "spawn bridge: Argument list too long (os error 7)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.rejection);
    EXPECT_EQ(describe(app.call("start_voice_bridge", c.args).outcome), rejected(c.rejection));
    EXPECT_TRUE(process_exists(pid));
  }
  const fs::path exe = app.resource_dir() / "binaries" / "embervale-mumble-bridge.exe";
  // Clearing every execute bit makes the spawn fail with EACCES (error 13) while the file still
  // exists.
  fs::permissions(exe, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  EXPECT_EQ(describe(app.call("start_voice_bridge", "{}").outcome),
            rejected("spawn bridge: Permission denied (os error 13)"));
  EXPECT_TRUE(process_exists(pid));

  fs::remove(exe);
  // With the executable gone, the launcher's existence check rejects with its own message naming
  // the path.
  EXPECT_EQ(describe(app.call("start_voice_bridge", "{}").outcome),
            rejected("bridge .exe no encontrado en " + exe.string()));
  EXPECT_TRUE(process_exists(pid));
  // After four failed starts, status still names the first bridge.
  EXPECT_EQ(describe(app.call("voice_bridge_status", "{}").outcome),
            resolved(R"({"running":true,"pid":)" + std::to_string(pid) + R"(,"log_path":null})"));
}

TEST(WindowListener, OnlyDestructionStopsTheVoiceProcesses) {
  TestApp app;
  app.install_fake_bridge();
  const std::uint32_t pid = started_pid(app, app.call("start_voice_bridge", "{}"));
  // Takes the first registered window listener; at throws if none was registered.
  const auto& listener = app.builder().window_listeners().at(0);
  using shell::WindowEvent;
  // Every event here, CloseRequested included, must leave the bridge alive and run no taskkill.
  for (auto event :
       {WindowEvent::CloseRequested, WindowEvent::Moved, WindowEvent::Resized, WindowEvent::Focused,
        WindowEvent::Unfocused, WindowEvent::ScaleChanged, WindowEvent::ThemeChanged}) {
    listener(app.handle(), "main", event);
  }
  EXPECT_TRUE(process_exists(pid));
  EXPECT_TRUE(app.taskkill_runs().empty());

  ModuleLogCapture logs("app_lib::voice");
  listener(app.handle(), "main", WindowEvent::Destroyed);
  EXPECT_FALSE(process_exists(pid));
  // Destruction also runs taskkill /F /IM mumble.exe exactly once.
  EXPECT_EQ(app.taskkill_runs(), (std::vector<std::vector<std::string>>{{"/F", "/IM", "mumble.exe"}}));
  EXPECT_EQ(logs.count_starting("info [voice] bridge stopped"), 1u);

  // A start that comes after the clean-up (a task still in flight) starts nothing.
  EXPECT_EQ(describe(app.call("start_voice_bridge", "{}").outcome),
            rejected("spawn bridge: the launcher is shutting down"));
  // The refused start must leave nothing held.
  EXPECT_EQ(describe(app.call("voice_bridge_status", "{}").outcome),
            resolved(R"({"running":false,"pid":null,"log_path":null})"));
}

TEST(Mumble, StopKillsTheHeldClientAndRunsTaskkill) {
  TestApp app;
  auto client = platform::process::spawn({.program = "/bin/sleep", .args = {"300"}});
  ASSERT_TRUE(client);
  const std::uint32_t pid = client->pid();
  // Moving the sleep process into VoiceMumbleState makes it the held client that stop_mumble
  // kills.
  app.handle().state<app_lib::mumble::VoiceMumbleState>().child = std::move(*client);

  ModuleLogCapture logs("app_lib::mumble");
  const fs::path install = app.records().parent_path() / "wine" / "drive_c" / "Program Files" / "Mumble";
  // The reply names the Program Files/Mumble folder inside the wine prefix beside the records
  // file, even though installed is false.
  EXPECT_EQ(describe(app.call("stop_mumble", "{}").outcome),
            resolved(R"({"installed":false,"running":false,"install_path":")" + install.string() + R"("})"));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(logs.count_starting("info [mumble] killed by launcher"), 1u);
  EXPECT_EQ(app.taskkill_runs(), (std::vector<std::vector<std::string>>{{"/F", "/IM", "mumble.exe"}}));

  // With nothing held taskkill still runs, and no line is logged.
  ModuleLogCapture again("app_lib::mumble");
  (void)app.call("stop_mumble", "{}");
  EXPECT_EQ(again.count_starting("info [mumble] killed by launcher"), 0u);
  // taskkill runs on every stop, so the count reaches two.
  EXPECT_EQ(app.taskkill_runs().size(), 2u);
}

TEST(Mumble, InstalledWhenTheClientExecutableExists) {
  TestApp app;
  const fs::path dir = app.records().parent_path() / "wine" / "drive_c" / "Program Files" / "Mumble";
  // Before the client exists, status gives install_path null, whereas stop_mumble above names the
  // folder.
  EXPECT_EQ(describe(app.call("mumble_status", "{}").outcome),
            resolved(R"({"installed":false,"running":false,"install_path":null})"));
  fs::create_directories(dir / "client");
  // An empty file is enough; the installed flag depends on client/mumble.exe existing.
  std::ofstream(dir / "client" / "mumble.exe") << "";
  EXPECT_EQ(describe(app.call("mumble_status", "{}").outcome),
            resolved(R"({"installed":true,"running":false,"install_path":")" + dir.string() + R"("})"));
  EXPECT_EQ(describe(app.call("stop_mumble", "{}").outcome),
            resolved(R"({"installed":true,"running":false,"install_path":")" + dir.string() + R"("})"));
}
