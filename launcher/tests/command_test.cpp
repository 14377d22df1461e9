/*
 * Checks the command layer end to end through TestApp and through handlers built from small
 * tables. It checks name dispatch, the exact text of argument errors, the refusal of paths holding
 * a NUL, and bytes payloads. It also checks that a throwing body is still answered, that a body
 * with no thread is answered at once, and that calls run side by side, so quick commands answer
 * while others hang on a silent host. Calls go in as a name plus JSON argument text. Each answer
 * is compared as the string describe() makes of it, built with the resolved() and rejected()
 * helpers.
 */
#include "src/command.h"
#include "src/commands.h"

#include "test_app.h"
#include "vendor_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace app_lib::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A three-byte bytes payload; the bytes do not matter, only that the call carries bytes instead of
// JSON text.
shell::Payload bytes() {
  return shell::BytesArgs{{1, 2, 3}};
}

// A valid plan in object form with one file to fetch. Its url "/f/a" has no route on the test
// host, so apply_updates fails at the download with a 404, which shows that the plan itself was
// accepted.
constexpr std::string_view plan_ok =
    R"({"manifest":{"client_version":"1.0","released_at":"2025-01-01","server_ip":"1.2.3.4","server_port":25565,)"
    R"("files":[{"path":"Data/a.pex","sha256":"ab","size":3,"url":"/f/a"}]},)"
    R"("to_download":[{"path":"Data/a.pex","sha256":"ab","size":3,"url":"/f/a"}],"up_to_date":0,"total_bytes":3})";

// The game path is pasted into the JSON text without escaping, so it must hold no quote or
// backslash; the plan text is pasted as a raw JSON value.
std::string apply_with(const std::string& game, std::string_view plan) {
  return R"({"installPath":")" + game + R"(","plan":)" + std::string(plan) + "}";
}

// A prerequisite entry in object form. Its url is not routed, so install_skse and install_vcredist
// both get past argument reading and fail on the 404.
constexpr std::string_view entry_ok =
    R"({"url":"/prereqs/skse.zip","sha256":"ab","size":10,"version":"2.2.6"})";

}  // namespace

// One table of name, argument text and expected answer, run in order against one app. An empty
// expected answer means the handler must refuse the name instead of answering.
TEST(CommandLayer, DispatchAndArgumentTexts) {
  TestApp app;
  app.install_fake_bridge();
  VendorHost vendor;
  // The only routed document. Its item comes in array form and fetch_news is expected to give it
  // back as an object with id, date, title and body. fetch_manifest, fetch_prereqs and the update
  // checks get no usable document and fail with the decoding error.
  vendor.set("/embervale/news.json", Route::json(R"({"items":[["1","d","t","b"]]})"));
  // Points the vendor base url at the local host for the rest of this test.
  const ScopedEnv vendor_url("EMBERVALE_TEST_VENDOR_BASE_URL", vendor.base_url());
  struct Case {
    std::string_view name;
    std::string args;
    std::string expected;  // "" for a name the handler does not take
  };
  // Empty on purpose: it is the marker the loop below reads as "not taken".
  const std::string not_found;
  const std::string no_bridge = resolved(R"({"running":false,"pid":null,"log_path":null})");
  const std::string mumble_absent = resolved(R"({"installed":false,"running":false,"install_path":null})");
  // A folder beside the records file. write_client_settings writes there, and the plan with no
  // files applies there with a null answer.
  const std::string game = (app.records().parent_path() / "game").string();
  // The path start_mumble's error names inside the wine prefix, built here so the expected text
  // matches the test app's own folders.
  const std::string mumble_exe =
      (app.wine_prefix() / "drive_c/Program Files/Mumble/client/mumble.exe").string();
  const Case cases[] = {
      // Every name answers: the work that exists replies, the rest says it is not built yet.
      {"detect_skyrim", "{}",
       rejected("skyrim not detected \u2014 install Skyrim Special Edition via Steam first")},
      {"fetch_news", "{}", resolved(R"({"items":[{"id":"1","date":"d","title":"t","body":"b"}]})")},
      {"fetch_manifest", "{}", rejected("error decoding response body")},
      {"check_updates", R"({"installPath":"C:\\S"})", rejected("http: error decoding response body")},
      {"force_check_updates", R"({"installPath":"C:\\S"})", rejected("http: error decoding response body")},
      {"kill_skyrim", "{}",
       resolved(
           R"({"killed":[],"not_running":["SkyrimSE.exe","skse64_loader.exe","SkyrimSELauncher.exe"]})")},
      {"apply_updates", apply_with(game, plan_ok),
       rejected("http: HTTP status client error (404 Not Found) for url (" + vendor.base_url() + "/f/a)")},
      {"write_client_settings",
       R"({"installPath":")" + game +
           R"(","prefs":{"server_ip":"1.2.3.4","server_port":25565,"server_master_key":"k","master":"https://m"}})",
       resolved("null")},
      {"read_client_settings", R"({"installPath":"C:\\S"})", resolved("null")},
      {"ping_server", R"({"serverIp":"1.2.3.4","serverPort":25565})",
       resolved(
           R"({"online":false,"master_reachable":false,"latency_ms":null,"player_count":null,"max_players":null,"server_name":null})")},
      {"launch_game", R"({"installPath":"C:\\S"})",
       rejected("skse64 not detected at C:\\S/skse64_loader.exe")},
      {"stop_voice_bridge", "{}", no_bridge},
      {"voice_bridge_status", "{}", no_bridge},
      {"ensure_mumble_installed", "{}",
       rejected("mumble download: error sending request for url "
                "(http://127.0.0.1:38917/embervale/mumble/mumble_client-1.5.857.x64.exe)")},
      {"start_mumble", R"({"username":"Ana"})",
       rejected("mumble.exe no encontrado en " + mumble_exe + " \u2014 correr setup_voice primero")},
      {"stop_mumble", "{}",
       resolved(R"({"installed":false,"running":false,"install_path":")" +
                (app.records().parent_path() / "wine/drive_c/Program Files/Mumble").string() + R"("})")},
      {"mumble_status", "{}", mumble_absent},
      {"collect_diagnose", "{}",
       rejected("invalid args `installPath` for command `collect_diagnose`: command collect_diagnose missing "
                "required key installPath")},
      {"fetch_prereqs", "{}", rejected("error decoding response body")},
      {"install_skse", R"({"installPath":"C:\\S","entry":)" + std::string(entry_ok) + "}",
       rejected("http: HTTP status client error (404 Not Found) for url (" + vendor.base_url() +
                "/prereqs/skse.zip)")},
      {"install_vcredist", R"({"entry":)" + std::string(entry_ok) + "}",
       rejected("http: HTTP status client error (404 Not Found) for url (" + vendor.base_url() +
                "/prereqs/skse.zip)")},
      {"add_defender_exclusion", R"({"installPath":"C:\\S"})",
       rejected("la carpeta del juego no existe o no es una ruta absoluta: C:\\S")},
      {"read_installed_version", R"({"installPath":"C:\\S"})", resolved("null")},
      {"verify_critical_files", R"({"installPath":"C:\\S","paths":["Data/a.esp"]})",
       resolved(R"(["Data/a.esp"])")},

      // Names match byte for byte.
      {"Detect_skyrim", "{}", not_found},
      {"DETECT_SKYRIM", "{}", not_found},
      {"detect_skyrim ", "{}", not_found},
      {" detect_skyrim", "{}", not_found},
      {"plugin:detect_skyrim", "{}", not_found},
      {"", "{}", not_found},

      // Missing keys, null and wrong types; the first failing argument in table order.
      {"check_updates", "{}",
       rejected("invalid args `installPath` for command `check_updates`: command check_updates missing "
                "required key "
                "installPath")},
      {"check_updates", R"({"installPath":null})",
       rejected(
           "invalid args `installPath` for command `check_updates`: invalid type: null, expected a string")},
      {"check_updates", R"({"installPath":7})",
       rejected("invalid args `installPath` for command `check_updates`: invalid type: integer `7`, expected "
                "a string")},
      {"check_updates", R"({"installPath":"a","installPath":"b"})",
       rejected("invalid args `installPath` for command `check_updates`: duplicate field `installPath`")},
      {"check_updates", R"({"installPath":"C:\\S","extra":1,"extra":2,"plan":null})",
       rejected("http: error decoding response body")},
      {"ping_server", R"({"serverPort":70000})",
       rejected("invalid args `serverIp` for command `ping_server`: command ping_server missing required key "
                "serverIp")},
      {"ping_server", R"({"serverIp":"1.2.3.4","serverPort":70000})",
       rejected("invalid args `serverPort` for command `ping_server`: invalid value: integer `70000`, "
                "expected u16")},
      {"ping_server", R"({"serverIp":"1.2.3.4","serverPort":-1})",
       rejected(
           "invalid args `serverPort` for command `ping_server`: invalid value: integer `-1`, expected u16")},
      {"ping_server", R"({"serverIp":"1.2.3.4","serverPort":1.5})",
       rejected("invalid args `serverPort` for command `ping_server`: invalid type: floating point `1.5`, "
                "expected u16")},
      {"ping_server", R"({"serverIp":"1.2.3.4","serverPort":25565.0})",
       rejected("invalid args `serverPort` for command `ping_server`: invalid type: floating point "
                "`25565.0`, expected u16")},
      {"ping_server", R"({"serverIp":"1.2.3.4","serverPort":"25565"})",
       rejected("invalid args `serverPort` for command `ping_server`: invalid type: string \"25565\", "
                "expected u16")},
      {"ping_server", R"({"serverIp":"1.2.3.4","serverPort":65535})",
       resolved(
           R"({"online":false,"master_reachable":false,"latency_ms":null,"player_count":null,"max_players":null,"server_name":null})")},
      {"start_mumble", "{}",
       rejected(
           "invalid args `username` for command `start_mumble`: command start_mumble missing required key "
           "username")},
      {"start_mumble", R"({"username":null})",
       rejected("invalid args `username` for command `start_mumble`: invalid type: null, expected a string")},
      {"start_voice_bridge", R"({"username":5})",
       rejected("invalid args `username` for command `start_voice_bridge`: invalid type: integer `5`, "
                "expected a string")},

      // Records: strict inside, the error named under the outer key.
      {"apply_updates", R"({"plan":{}})",
       rejected("invalid args `installPath` for command `apply_updates`: command apply_updates missing "
                "required key "
                "installPath")},
      {"apply_updates", R"({"installPath":"C:\\S"})",
       rejected("invalid args `plan` for command `apply_updates`: command apply_updates missing required key "
                "plan")},
      {"apply_updates", apply_with(game, R"({"to_download":[],"up_to_date":0,"total_bytes":0})"),
       rejected("invalid args `plan` for command `apply_updates`: missing field `manifest`")},
      {"apply_updates",
       apply_with(game,
                  R"({"manifest":{"client_version":"1","released_at":"d","server_ip":"i","server_port":1},)"
                  R"("up_to_date":0,"total_bytes":0})"),
       rejected("invalid args `plan` for command `apply_updates`: missing field `to_download`")},
      {"apply_updates",
       apply_with(game, R"({"manifest":{"released_at":"d","server_ip":"i","server_port":1},"to_download":[],)"
                        R"("up_to_date":0,"total_bytes":0})"),
       rejected("invalid args `plan` for command `apply_updates`: missing field `client_version`")},
      {"apply_updates",
       apply_with(
           game,
           R"({"manifest":{"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"files":null},)"
           R"("to_download":[],"up_to_date":0,"total_bytes":0})"),
       rejected("invalid args `plan` for command `apply_updates`: invalid type: null, expected a sequence")},
      {"apply_updates",
       apply_with(
           game,
           R"({"manifest":{"client_version":"1","released_at":"d","server_ip":"i","server_port":1},)"
           R"("to_download":[{"path":"a","sha256":"b","size":-1,"url":"u"}],"up_to_date":0,"total_bytes":0})"),
       rejected(
           "invalid args `plan` for command `apply_updates`: invalid value: integer `-1`, expected u64")},
      {"apply_updates", apply_with(game, "null"),
       rejected("invalid args `plan` for command `apply_updates`: invalid type: null, expected struct "
                "UpdatePlan")},
      // A manifest without files and managed_prefixes, and the array form with extra keys around it.
      {"apply_updates",
       apply_with(
           game,
           R"([{"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"x":0},[],0,0])"),
       resolved("null")},
      {"write_client_settings",
       R"({"installPath":")" + game + R"(","prefs":["1.2.3.4",25565,"k","https://m"]})", resolved("null")},
      {"write_client_settings", R"({"installPath":"C:\\S","prefs":["1.2.3.4",25565,"k"]})",
       rejected("invalid args `prefs` for command `write_client_settings`: invalid length 3, expected struct "
                "ClientPrefs with 4 elements")},
      {"write_client_settings",
       R"({"installPath":"C:\\S","prefs":{"server_ip":"1.2.3.4","server_port":70000,"server_master_key":"k","master":"m"}})",
       rejected("invalid args `prefs` for command `write_client_settings`: invalid value: integer `70000`, "
                "expected "
                "u16")},
      {"install_vcredist", R"({"entry":{"url":"u","sha256":"s","size":1}})",
       rejected("invalid args `entry` for command `install_vcredist`: missing field `version`")},
      {"install_vcredist", R"({"entry":["u","s",1,"v","extra"]})",
       rejected("invalid args `entry` for command `install_vcredist`: invalid length 5, expected struct "
                "PrereqEntry "
                "with 4 elements")},
      {"install_skse", R"({"installPath":"C:\\S","entry":"x"})",
       rejected(
           "invalid args `entry` for command `install_skse`: invalid type: string \"x\", expected struct "
           "PrereqEntry")},
      {"verify_critical_files", R"({"installPath":"C:\\S","paths":"Data/a.esp"})",
       rejected(
           "invalid args `paths` for command `verify_critical_files`: invalid type: string \"Data/a.esp\", "
           "expected a sequence")},
      {"verify_critical_files", R"({"installPath":"C:\\S","paths":["a",1]})",
       rejected(
           "invalid args `paths` for command `verify_critical_files`: invalid type: integer `1`, expected a "
           "string")},

      // Argument text that is empty, not an object, or not JSON at all.
      {"check_updates", "",
       rejected("invalid args `installPath` for command `check_updates`: command check_updates "
                "missing required key installPath")},
      {"check_updates", R"(["C:\\S"])",
       rejected("invalid args `installPath` for command `check_updates`: command check_updates missing "
                "required key "
                "installPath")},
      {"check_updates", "{\"installPath\":",
       rejected("invalid args `installPath` for command `check_updates`: EOF while parsing an object at line "
                "1 column "
                "15")},
      {"detect_skyrim", "{\"installPath\":",
       rejected("skyrim not detected \u2014 install Skyrim Special Edition via Steam first")},
      {"mumble_status", "not json", mumble_absent},
  };
  // Each case is traced with its name and argument text, so a failing row can be found in the
  // table.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = app.call(c.name, c.args);
    // For names the handler does not take, only handled is checked; there is no outcome to
    // describe.
    if (c.expected.empty()) {
      EXPECT_FALSE(r.handled);
      continue;
    }
    // Asserted rather than expected, because describing the outcome of an unhandled call would
    // compare nothing useful.
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(describe(r.outcome), c.expected);
    // Every handled call must reply exactly once: no dropped answer and no second reply after the
    // first.
    EXPECT_EQ(r.answers, 1);
  }
}

// The file system reads a name only up to a NUL, so such a path would test or touch another file.
TEST(CommandLayer, PathArgumentsWithNulAreRefused) {
  TestApp app;
  TempDir game;
  fs::create_directories(game.path() / "Data");
  const std::string install = game.path().string();
  // The JSON escape, not a raw byte, so the argument text stays valid JSON and the parsed string
  // holds a real NUL followed by "zzz".
  const std::string with_nul = install + R"(\u0000zzz)";
  // How the error text shows the refused value: quoted, with the NUL written as "\0".
  const std::string quoted = "string \"" + install + "\\0zzz\"";
  for (std::string_view command :
       {"check_updates", "force_check_updates", "apply_updates", "write_client_settings",
        "read_client_settings", "launch_game", "collect_diagnose", "install_skse", "add_defender_exclusion",
        "read_installed_version", "verify_critical_files"}) {
    SCOPED_TRACE(command);
    // Each command gets the same text. Commands that also need plan, prefs or entry get none, so
    // the expected installPath error shows that installPath is judged first. verify_critical_files
    // gets a valid paths list, so only installPath can fail.
    auto r = app.call(command, R"({"installPath":")" + with_nul + R"(","paths":["definitely-missing"]})");
    EXPECT_EQ(describe(r.outcome),
              rejected("invalid args `installPath` for command `" + std::string(command) +
                       "`: invalid value: " + quoted + ", expected a path without NUL"));
  }
  // Here installPath is good and the NUL sits in the second entry of paths. The refusal names
  // paths and shows that entry, so each element of the list is checked too.
  EXPECT_EQ(describe(app.call("verify_critical_files", R"({"installPath":")" + install +
                                                           R"(","paths":["Data","Data\u0000/nope/nope"]})")
                         .outcome),
            rejected("invalid args `paths` for command `verify_critical_files`: invalid value: string "
                     "\"Data\\0/nope/nope\", expected a path without NUL"));
}

// A command that reads a key refuses a bytes payload and names the key. That holds even for
// start_voice_bridge, whose username is optional. Commands that read no key answer exactly as they
// would with "{}".
TEST(CommandLayer, BytesPayload) {
  TestApp app;
  // A command that reads a key names it; one that reads none does not care.
  EXPECT_EQ(
      describe(app.call("check_updates", bytes()).outcome),
      rejected(
          "invalid args `installPath` for command `check_updates`: command check_updates expected a value "
          "for key installPath but the IPC call used a bytes payload"));
  EXPECT_EQ(
      describe(app.call("start_voice_bridge", bytes()).outcome),
      rejected(
          "invalid args `username` for command `start_voice_bridge`: command start_voice_bridge expected "
          "a value for key username but the IPC call used a bytes payload"));
  EXPECT_EQ(describe(app.call("detect_skyrim", bytes()).outcome),
            rejected("skyrim not detected \u2014 install Skyrim Special Edition via Steam first"));
  EXPECT_EQ(describe(app.call("voice_bridge_status", bytes()).outcome),
            resolved(R"({"running":false,"pid":null,"log_path":null})"));
}

TEST(CommandLayer, ABodyThatThrowsIsStillAnswered) {
  // A table of its own, so the bodies are under the test's control; both throw before they could
  // return an outcome.
  static constexpr app_lib::Command table[] = {
      {"throws_std",
       [](const shell::AppHandle&, const app_lib::CommandArgs&) -> shell::Outcome {
         throw std::runtime_error("disk on fire");
       }},
      {"throws_other",
       [](const shell::AppHandle&, const app_lib::CommandArgs&) -> shell::Outcome { throw 42; }},
  };
  auto core = std::make_shared<shell::AppCore>();
  const shell::AppHandle app(core);
  // The handler built from the custom table, called directly with an explicit reply in place of
  // TestApp.
  auto handler = app_lib::make_command_handler(table);
  // The expected text is "internal error: " followed by what() for a standard exception, or by
  // "unknown exception" for anything else thrown.
  for (auto [name, text] : {std::pair{"throws_std", "internal error: disk on fire"},
                            std::pair{"throws_other", "internal error: unknown exception"}}) {
    SCOPED_TRACE(name);
    std::promise<shell::Outcome> answered;
    auto future = answered.get_future();
    // The body runs on a pool thread, so the reply hands its outcome to a promise, and the test
    // waits on the matching future.
    shell::Reply reply([&answered](shell::Outcome o) { answered.set_value(std::move(o)); });
    shell::Payload payload = shell::JsonArgs{"{}"};
    // True means the name was found in the table; the answer itself comes later through the reply.
    ASSERT_TRUE(handler(app, name, payload, reply));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(describe(future.get()), rejected(text));
  }
  // Waits for the pool's tasks before the core goes away.
  core->tasks.join();
}

// A body the pool cannot start a thread for is answered at once, on the caller's thread, with the
// pool's error; it never runs.
TEST(CommandLayer, ABodyWithoutAThreadIsAnsweredWithThePoolsError) {
  // Static, because the table's lambdas capture nothing and still have to count their runs.
  static std::atomic<int> ran{0};
  static constexpr app_lib::Command table[] = {
      {"work",
       [](const shell::AppHandle&, const app_lib::CommandArgs&) -> shell::Outcome {
         ++ran;
         return shell::Resolved{"null"};
       }},
  };
  // A thread factory that always fails with EAGAIN, given to the pool in place of real thread
  // creation.
  const auto no_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  // The core is built field by field so that its task pool uses the failing factory; its state,
  // paths and channel are left empty.
  const std::shared_ptr<shell::AppCore> core(
      new shell::AppCore{.state = {},
                         .paths = {},
                         .channel = nullptr,
                         .tasks = shell::TaskPool(std::chrono::seconds(30), no_thread)});
  const shell::AppHandle app(core);
  auto handler = app_lib::make_command_handler(table);
  std::optional<shell::Outcome> answer;
  int answers = 0;
  shell::Reply reply([&](shell::Outcome o) {
    answer = std::move(o);
    ++answers;
  });
  shell::Payload payload = shell::JsonArgs{"{}"};
  // The call is still taken: the name exists, and only starting the body fails.
  ASSERT_TRUE(handler(app, "work", payload, reply));
  // Checked without any wait: the reply must already have run on this thread before the handler
  // returned.
  EXPECT_EQ(answers, 1);
  // The pool's error text is "cannot start a thread: " followed by the system's message for
  // EAGAIN.
  EXPECT_EQ(describe(answer), rejected("cannot start a thread: Resource temporarily unavailable"));
  core->tasks.join();
  // Checked after join, so a body started late would still be counted.
  EXPECT_EQ(ran, 0);
}

TEST(CommandLayer, CallsRunAtTheSameTime) {
  // Each body waits a while for the other to start: with any queue between calls the first
  // would give up alone.
  static std::atomic<int> started{0};
  static constexpr app_lib::Command table[] = {
      {"meet",
       [](const shell::AppHandle&, const app_lib::CommandArgs&) -> shell::Outcome {
         // Each body announces itself and then polls every 5 ms for up to 20 s until the other has
         // started too.
         ++started;
         const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while (started.load() < 2 && std::chrono::steady_clock::now() < give_up) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         // Only a body that never saw the other run gives up with "alone".
         if (started.load() < 2) return shell::Rejected{"alone"};
         return shell::Resolved{"null"};
       }},
  };
  auto core = std::make_shared<shell::AppCore>();
  const shell::AppHandle app(core);
  auto handler = app_lib::make_command_handler(table);
  std::promise<shell::Outcome> first, second;
  shell::Reply r1([&first](shell::Outcome o) { first.set_value(std::move(o)); });
  shell::Reply r2([&second](shell::Outcome o) { second.set_value(std::move(o)); });
  shell::Payload p1 = shell::JsonArgs{"{}"}, p2 = shell::JsonArgs{"{}"};
  ASSERT_TRUE(handler(app, "meet", p1, r1));
  ASSERT_TRUE(handler(app, "meet", p2, r2));
  // Waits for both bodies to end, so both futures are ready before they are read.
  core->tasks.join();
  EXPECT_EQ(describe(first.get_future().get()), resolved("null"));
  EXPECT_EQ(describe(second.get_future().get()), resolved("null"));
}

// Sixteen calls (four kinds, four rounds) hang on the vendor host. Quick commands that do not
// touch that host must still answer within 10 s each.
TEST(CommandLayer, CommandsAnswerWhileSixteenCallsWaitOnASilentHost) {
  TestApp app;
  VendorHost master;
  master.set("/api/servers/brannoc-embervale/serverinfo", Route::json(R"({"online":2})"));
  VendorHost vendor;
  // A head, the first byte of the document, then silence; or no answer at all.
  vendor.set("/embervale/news.json", Route{.body = R"({"items":[]})", .send_only = 1, .hold = true});
  for (const char* document : {"/embervale/manifest.json", "/embervale/prereqs.json"}) {
    // Both documents wait 600 s before their head, far longer than the test. check_updates fetches
    // the manifest before anything else, so it hangs on the same route.
    vendor.set(document, Route{.body = "{}", .head_delay = 600s});
  }
  const ScopedEnv vendor_url("EMBERVALE_TEST_VENDOR_BASE_URL", vendor.base_url());
  // The master host answers ping_server's server-info request, so that quick call has a reply to
  // read.
  const ScopedEnv master_url("EMBERVALE_TEST_MASTER_BASE_URL", master.base_url());

  const std::pair<const char*, const char*> stalled_calls[] = {
      {"fetch_news", "{}"},
      {"fetch_manifest", "{}"},
      {"fetch_prereqs", "{}"},
      {"check_updates", R"({"installPath":"/nonexistent/game"})"},
  };
  std::vector<std::future<shell::Outcome>> stalled;
  for (int round = 0; round < 4; ++round) {
    // Every stalled call is started without waiting; each future is kept so it can be checked at
    // the end.
    for (const auto& [name, args] : stalled_calls) stalled.push_back(app.start(name, args));
  }
  const auto all_requested = std::chrono::steady_clock::now() + 20s;
  // Polls every 10 ms, for at most 20 s, until the host has received one request from each stalled
  // call.
  while (vendor.requests().size() < stalled.size() && std::chrono::steady_clock::now() < all_requested) {
    std::this_thread::sleep_for(10ms);
  }
  // With every stalled call already in flight, a quick answer below cannot come from a free slot
  // left by a call that has not started yet.
  ASSERT_EQ(vendor.requests().size(), stalled.size()) << "every stalled call reached the host";

  const std::pair<const char*, const char*> quick_calls[] = {
      {"mumble_status", "{}"},
      {"detect_skyrim", "{}"},
      {"ping_server", R"({"serverIp":"127.0.0.1","serverPort":7777})"},
  };
  for (const auto& [name, args] : quick_calls) {
    SCOPED_TRACE(name);
    auto answer = app.start(name, args);
    // Behind a queue this would wait for the stalled documents' 30 s deadline.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    if (std::string_view(name) == "ping_server") {
      // The player count comes from the master's "online" value of 2, which shows that ping_server
      // really reached the master.
      EXPECT_NE(describe(answer.get()).find(R"("player_count":2)"), std::string::npos);
    }
  }
  // Still unanswered at the end, so the quick answers did not come from the stalled calls
  // finishing first.
  for (auto& call : stalled) EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
}

// Two starts with different names race on two threads. Under the bridge lock the second start
// kills the first bridge and replaces it, so both calls resolve as running with a pid.
TEST(CommandLayer, TwoConcurrentBridgeStartsBothAnswer) {
  TestApp app;
  app.install_fake_bridge();
  std::optional<CallResult> a, b;
  std::thread ta([&] { a = app.call("start_voice_bridge", R"({"username":"A"})"); });
  std::thread tb([&] { b = app.call("start_voice_bridge", R"({"username":"B"})"); });
  ta.join();
  tb.join();
  // Each outcome is optional; both calls must have produced one before they are inspected.
  ASSERT_TRUE(a && a->outcome && b && b->outcome);
  for (const auto* r : {&*a, &*b}) {
    const auto* ok = std::get_if<shell::Resolved>(&*r->outcome);
    ASSERT_NE(ok, nullptr) << describe(r->outcome);
    EXPECT_TRUE(ok->json.starts_with(R"({"running":true,"pid":)")) << ok->json;
  }
  // One bridge is held and runs; the status names it.
  auto status = app.call("voice_bridge_status", "{}");
  ASSERT_TRUE(status.outcome);
  EXPECT_TRUE(std::get<shell::Resolved>(*status.outcome).json.starts_with(R"({"running":true,)"));
}
