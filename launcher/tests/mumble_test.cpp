#include "src/mumble.h"

#include "test_app.h"

#include "common/testing/log_capture.h"

#include "deployment.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

using namespace app_lib::testing;
using common::testing::ModuleLogCapture;
namespace fs = std::filesystem;
namespace mumble = app_lib::mumble;

namespace {

const std::string host_port =
    std::string(deployment::voice_server_host) + ":" + std::to_string(deployment::voice_server_port);

// "C:\Program Files\Mumble" of the test's Wine prefix.
fs::path install_dir(const TestApp& app) {
  return app.wine_prefix() / "drive_c" / "Program Files" / "Mumble";
}

// A fake client that records its argv in records/mumble.<pid> and stays.
void install_fake_client(const TestApp& app) {
  const std::string dir = app.records().string();
  write_script(install_dir(app) / "client" / "mumble.exe",
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + dir + "/.mumble.$$\nmv " + dir +
                   "/.mumble.$$ " + dir + "/mumble.$$\nexec sleep 300");
}

std::vector<std::uint32_t> client_pids(const TestApp& app) {
  std::vector<std::uint32_t> pids;
  for (const auto& entry : fs::directory_iterator(app.records())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("mumble.")) pids.push_back(static_cast<std::uint32_t>(std::stoul(name.substr(7))));
  }
  return pids;
}

// Waits for `count` clients to have recorded their argv.
std::vector<std::uint32_t> wait_for_clients(const TestApp& app, std::size_t count) {
  for (int i = 0; i < 1000 && client_pids(app).size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return client_pids(app);
}

bool wait_until_gone(std::uint32_t pid) {
  for (int i = 0; i < 500 && process_exists(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_exists(pid);
}

std::string status_json(bool installed, bool running, const std::optional<std::string>& path) {
  return R"({"installed":)" + std::string(installed ? "true" : "false") + R"(,"running":)" +
         (running ? "true" : "false") + R"(,"install_path":)" + (path ? "\"" + *path + "\"" : "null") + "}";
}

}  // namespace

TEST(MumbleClient, SanitizeUsername) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Ana_Maria-7", "Ana_Maria-7"},
      {"Jos\u00e9 \u00d1and\u00fa-2", "Jos___and_-2"},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", "abcdefghijklmnopqrstuvwxyzABCDEF"},
      {"\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1"
       "\u00f1\u00f1\u00f1"
       "\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1"
       "\u00f1\u00f1\u00f1"
       "\u00f1\u00f1",
       "________________________________"},
      {"", ""},
      {"\U0001F600x", "_x"},
      {"a b/c@d:e", "a_b_c_d_e"},
      {"x\xff"
       "y",
       "x_y"},
      {"a?x=1&b#\"", "a_x_1_b__"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(mumble::sanitize_username(in), out);
  }
}

TEST(MumbleClient, StartSeedsAndStartsTheClientWithTheUrl) {
  TestApp app;
  install_fake_client(app);
  ModuleLogCapture logs("app_lib::mumble");
  const auto r = app.call("start_mumble", R"({"username":"Jos\u00e9 \u00d1and\u00fa-2"})");
  EXPECT_EQ(describe(r.outcome), resolved(status_json(true, true, install_dir(app).string())));
  const auto pids = wait_for_clients(app, 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(read_argv(app.records() / ("mumble." + std::to_string(pids[0]))),
            std::vector<std::string>{"mumble://Jos___and_-2@" + host_port + "/Root"});
  EXPECT_EQ(logs.count_starting("info [mumble] spawning client with url=mumble://Jos___and_-2@" + host_port +
                                "/Root"),
            1u)
      << ::testing::PrintToString(logs.lines());
  EXPECT_NE(read_file(app.appdata() / "Mumble" / "Mumble" / "mumble_settings.json")
                .find("\"username\": \"Jos___and_-2\""),
            std::string::npos);

  // A second start replaces the held client: the old one is ended and reaped.
  EXPECT_EQ(describe(app.call("start_mumble", R"({"username":""})").outcome),
            resolved(status_json(true, true, install_dir(app).string())));
  const auto both = wait_for_clients(app, 2);
  ASSERT_EQ(both.size(), 2u);
  const std::uint32_t second = both[0] == pids[0] ? both[1] : both[0];
  EXPECT_EQ(read_argv(app.records() / ("mumble." + std::to_string(second))),
            std::vector<std::string>{"mumble://@" + host_port + "/Root"});
  EXPECT_TRUE(wait_until_gone(pids[0]));
  EXPECT_TRUE(process_exists(second));

  // Stop ends the held client, logs it, and runs taskkill whatever it holds.
  ModuleLogCapture stop_logs("app_lib::mumble");
  EXPECT_EQ(describe(app.call("stop_mumble", "{}").outcome),
            resolved(status_json(true, false, install_dir(app).string())));
  EXPECT_EQ(stop_logs.count_starting("info [mumble] killed by launcher"), 1u);
  EXPECT_TRUE(wait_until_gone(second));
  EXPECT_EQ(app.taskkill_runs(), (std::vector<std::vector<std::string>>{{"/F", "/IM", "mumble.exe"}}));

  ModuleLogCapture idle_logs("app_lib::mumble");
  EXPECT_EQ(describe(app.call("stop_mumble", "{}").outcome),
            resolved(status_json(true, false, install_dir(app).string())));
  EXPECT_EQ(idle_logs.count_starting("info [mumble] killed by launcher"), 0u);
  EXPECT_EQ(app.taskkill_runs().size(), 2u);
  EXPECT_EQ(describe(app.call("mumble_status", "{}").outcome),
            resolved(status_json(true, false, install_dir(app).string())));
}

TEST(MumbleClient, StartFailures) {
  TestApp app;
  const fs::path exe = install_dir(app) / "client" / "mumble.exe";
  EXPECT_EQ(describe(app.call("start_mumble", R"({"username":"ana"})").outcome),
            rejected("mumble.exe no encontrado en " + exe.string() + " \u2014 correr setup_voice primero"));
  EXPECT_FALSE(fs::exists(app.appdata() / "Mumble")) << "nothing is seeded for a missing client";
  EXPECT_EQ(describe(app.call("mumble_status", "{}").outcome),
            resolved(status_json(false, false, std::nullopt)));
  EXPECT_EQ(describe(app.call("stop_mumble", "{}").outcome),
            resolved(status_json(false, false, install_dir(app).string())));

  // A folder where the executable goes counts as installed, but does not start.
  fs::create_directories(exe);
  EXPECT_EQ(describe(app.call("start_mumble", R"({"username":"ana"})").outcome),
            rejected("spawn mumble: Permission denied (os error 13)"));
  EXPECT_TRUE(fs::exists(app.appdata() / "Mumble" / "Mumble" / "mumble_settings.json"))
      << "seeded before the start";
  EXPECT_FALSE(app.handle().state<mumble::VoiceMumbleState>().child);
  EXPECT_EQ(
      describe(app.call("start_mumble", "{}").outcome),
      rejected(
          "invalid args `username` for command `start_mumble`: command start_mumble missing required key "
          "username"));
}

TEST(MumbleClient, SeedingFailureDoesNotStopTheStart) {
  TestApp app;
  install_fake_client(app);
  ScopedEnv no_appdata("APPDATA", std::nullopt);
  ModuleLogCapture logs("app_lib::mumble");
  EXPECT_EQ(describe(app.call("start_mumble", R"({"username":"ana"})").outcome),
            resolved(status_json(true, true, install_dir(app).string())));
  EXPECT_EQ(
      logs.count_starting(
          "warning [mumble] seed settings.json failed (non-fatal): Other(\"APPDATA env var no seteada\")"),
      1u);
  EXPECT_EQ(wait_for_clients(app, 1).size(), 1u);
  (void)app.call("stop_mumble", "{}");
}

TEST(MumbleClient, WindowHider) {
  struct Fake {
    int lookups = 0;
    int hides = 0;
  };
  struct Case {
    std::string_view name;
    int found_at;  // 0: never
    bool visible;
    int lookups;
    int hides;
    std::string_view log;
  };
  const Case cases[] = {
      {"found visible at the third attempt", 3, true, 3, 1, "info [mumble] window hidden"},
      {"found already hidden", 1, false, 1, 0, "info [mumble] window hidden"},
      {"never found", 0, true, 60, 0, "warning [mumble] window not found within 12s, leaving visible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<Fake>();
    int token = 0;
    mumble::WindowOps ops{
        .find = [fake, &c, &token](const std::string& title) -> std::optional<platform::window::Window> {
          EXPECT_EQ(title, "Mumble");
          if (++fake->lookups != c.found_at) return std::nullopt;
          return platform::window::Window(&token);
        },
        .is_visible = [&c](const platform::window::Window&) { return c.visible; },
        .hide =
            [fake, &token](const platform::window::Window& w) {
              EXPECT_EQ(w.native(), &token);
              ++fake->hides;
            }};
    ModuleLogCapture logs("app_lib::mumble");
    mumble::run_window_hider(ops, std::chrono::milliseconds(1));
    EXPECT_EQ(fake->lookups, c.lookups);
    EXPECT_EQ(fake->hides, c.hides);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{std::string(c.log)});
  }
  // The real lookup finds no window here.
  EXPECT_FALSE(mumble::try_hide_mumble_window());
}

TEST(MumbleClient, AStoppedHiderEndsAtOnceWithoutALine) {
  std::atomic<int> lookups = 0;
  mumble::WindowOps ops{.find = [&lookups](const std::string&) -> std::optional<platform::window::Window> {
    ++lookups;
    return std::nullopt;
  }};
  ModuleLogCapture logs("app_lib::mumble");
  {
    // An hour between attempts: only the stop request can end it.
    std::jthread hider(
        [&ops](std::stop_token stop) { mumble::run_window_hider(ops, std::chrono::hours(1), 60, stop); });
  }
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

// The window-destroyed clean-up ends the held client and its window hider, and a start that comes
// after it (a task still in flight) starts nothing.
TEST(MumbleClient, AfterTheCleanUpNoClientIsStarted) {
  TestApp app;
  install_fake_client(app);
  ASSERT_EQ(describe(app.call("start_mumble", R"({"username":"ana"})").outcome),
            resolved(status_json(true, true, install_dir(app).string())));
  const auto pids = wait_for_clients(app, 1);
  ASSERT_EQ(pids.size(), 1u);
  auto& state = app.handle().state<mumble::VoiceMumbleState>();
  app.builder().window_listeners().at(0)(app.handle(), "main", shell::WindowEvent::Destroyed);
  EXPECT_TRUE(wait_until_gone(pids[0]));
  {
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.hider.joinable());
  }

  EXPECT_EQ(describe(app.call("start_mumble", R"({"username":"ana"})").outcome),
            rejected("spawn mumble: the launcher is shutting down"));
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.child);
}
