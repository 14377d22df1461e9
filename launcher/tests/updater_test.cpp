/*
 * Tests the updater against a VendorHost on loopback: check_updates and full_plan read the served
 * manifest, and apply_plan downloads a plan's files into a temporary game folder, prunes files
 * under the managed prefixes and writes the installed record. publish() serves a manifest with
 * each file's bytes at /files/<i>, and plan_of() turns that manifest into a plan of chosen
 * indexes. Route settings script delays, cut or endless bodies and false lengths. EventApp
 * collects the events the updater emits through a real shell::Channel, and the tests compare them
 * in order, as strings or through progress_of().
 */
#include "src/updater.h"

#include "src/client_path.h"
#include "src/hash.h"
#include "src/installed_manifest.h"
#include "src/settings.h"

#include "common/testing/files.h"
#include "folder_files.h"
#include "platform/known_folders.h"
#include "shell/channel.h"
#include "test_app.h"
#include "vendor_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

using namespace app_lib;
using app_lib::testing::contents_in;
using app_lib::testing::listing;
using app_lib::testing::player_files_named_like_siblings;
using app_lib::testing::Route;
using app_lib::testing::sha_of;
using app_lib::testing::VendorHost;
using app_lib::testing::write;
using common::testing::read_file;
using common::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An application whose events go through the shell's real ordered channel, read back in order.
class EventApp {
 public:
  // The core gets a real Channel, so events pass through the same ordering and batching as in the
  // shell, and take() drains them.
  EventApp() : m_core(std::make_shared<shell::AppCore>()), m_app(m_core) {
    m_core->channel = std::make_shared<shell::Channel>(nullptr);
  }
  [[nodiscard]] const shell::AppHandle& app() const { return m_app; }

  // "<event> <payload>" for every event since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // drain() hands back one JSON array of every queued message, or an empty string when nothing
    // was queued; the check keeps parse() from throwing on "". ordered_json keeps each payload's
    // key order, so payload dumps match the expected strings byte for byte.
    const std::string batch = m_core->channel->drain();
    if (batch.empty()) return out;
    for (const auto& message : nlohmann::ordered_json::parse(batch)) {
      out.push_back(message["event"].get<std::string>() + " " + message["payload"].dump());
    }
    return out;
  }

 private:
  std::shared_ptr<shell::AppCore> m_core;
  shell::AppHandle m_app;
};

// A test sets sha256 to publish a digest that differs from the content's own; when it is empty,
// publish() fills in the real digest.
struct File {
  std::string path;
  std::string content;
  std::string sha256 = {};  // the content's digest when empty
};

// A client release published on the loopback host: file i served at /files/<i>.
nlohmann::ordered_json publish(VendorHost& host, const std::vector<File>& files,
                               const std::vector<std::string>& prefixes = {}) {
  // The manifest keys are written in a fixed order, so the returned object's dump() can be
  // compared with the updater's own JSON output and with the record it writes.
  auto m = nlohmann::ordered_json::object();
  m["client_version"] = "1.0.0";
  m["released_at"] = "2025-01-01";
  m["server_ip"] = "127.0.0.1";
  m["server_port"] = 7777;
  m["files"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // File i is served at /files/i and listed by that relative target; the updater receives the
    // host's base URL separately and joins the two, as the error texts below show.
    const std::string target = "/files/" + std::to_string(i);
    host.set(target, Route{.body = files[i].content});
    m["files"].push_back({{"path", files[i].path},
                          {"sha256", files[i].sha256.empty() ? sha_of(files[i].content) : files[i].sha256},
                          {"size", files[i].content.size()},
                          {"url", target}});
  }
  // An empty vector still gives an empty "managed_prefixes" array, so no test needs to skip the
  // key.
  m["managed_prefixes"] = prefixes;
  host.set("/embervale/manifest.json", Route::json(m.dump()));
  return m;
}

// Parses the manifest with the application's own reader, so the plan holds the manifest as the
// updater would. The files are added in the order the indexes give, and total_bytes is their sizes
// summed: {0, 2} over sizes 3, 7 and 5 gives 8. up_to_date stays 0.
updater::UpdatePlan plan_of(const nlohmann::ordered_json& manifest, std::vector<std::size_t> indexes) {
  auto v = common::json::parse(manifest.dump());
  auto m = manifest::read_manifest(*v);
  updater::UpdatePlan plan{*m, {}, 0, 0};
  for (auto i : indexes) {
    plan.to_download.push_back(m->files[i]);
    plan.total_bytes += m->files[i].size;
  }
  return plan;
}

std::string check_event(std::string_view file, int done, int total) {
  return "update:check_progress " +
         nlohmann::ordered_json{{"current_file", file}, {"files_done", done}, {"files_total", total}}.dump();
}

struct Progress {
  std::string file;
  std::uint64_t bytes_done, bytes_total, files_done, files_total;
};

// Each event must be "update-progress <json>". The JSON fields are copied in the order the
// aggregate declares them, and a non-numeric counter would throw.
std::vector<Progress> progress_of(const std::vector<std::string>& events) {
  std::vector<Progress> out;
  for (const auto& e : events) {
    const auto space = e.find(' ');
    EXPECT_EQ(e.substr(0, space), "update-progress");
    const auto p = nlohmann::json::parse(e.substr(space + 1));
    out.push_back({p["current_file"], p["bytes_done"], p["bytes_total"], p["files_done"], p["files_total"]});
  }
  return out;
}

// Maps success to "ok" and a failure to its display text, so one EXPECT_EQ covers both cases.
std::string text_of(const Result<void>& r) {
  return r ? "ok" : r.error().display();
}

}  // namespace

// The cases show when a check_progress event is sent: for the files at indexes 0, 4, 8 and so on,
// and for the last file, each with files_done equal to its index. A closing event with an empty
// name and n of n follows. For n = 6 that gives indexes 0, 4 and 5. For n = 0 only the closing
// event is sent.
TEST(UpdateCheck, EventCadence) {
  struct Case {
    int n;
    std::vector<int> indexes;  // entries announced before the closing event
  };
  const Case cases[] = {{0, {}}, {1, {0}}, {5, {0, 4}}, {6, {0, 4, 5}}, {9, {0, 4, 8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    VendorHost host;
    TempDir install("check");
    std::vector<File> files;
    for (int i = 0; i < c.n; ++i) files.push_back({"Data/f" + std::to_string(i), "x"});
    publish(host, files);
    EventApp events;
    auto plan = updater::check_updates(events.app(), install.path(), host.base_url());
    ASSERT_TRUE(plan) << plan.error().display();
    std::vector<std::string> expected;
    for (int i : c.indexes) expected.push_back(check_event("Data/f" + std::to_string(i), i, c.n));
    expected.push_back(check_event("", c.n, c.n));
    EXPECT_EQ(events.take(), expected);
    EXPECT_EQ(plan->to_download.size(), static_cast<std::size_t>(c.n));
  }
}

TEST(UpdateCheck, ListsWhatIsNotCurrent) {
  VendorHost host;
  TempDir install("check");
  write(install.path() / "Data/same.pex", "same");
  write(install.path() / "Data/changed.pex", "old");
  write(install.path() / "Data/upper.pex", "upper");
  fs::create_directories(install.path() / "Data/folder.pex");
  write(install.path() / "Data/Scripts/back.pex", "back");
  // up_to_date counts 3: same.pex is listed twice and counted each time, and back.pex matches
  // through backslash separators. upper.pex is listed because its upper-case digest does not equal
  // the lower-case one computed. folder.pex is listed because a folder stands where the file
  // should be.
  const auto m = publish(host, {{"Data/same.pex", "same"},
                                {"Data/changed.pex", "new"},
                                {"Data/missing.pex", "missing!"},
                                {"Data/upper.pex", "upper",
                                 [] {
                                   std::string s = sha_of("upper");
                                   std::transform(s.begin(), s.end(), s.begin(), ::toupper);
                                   return s;
                                 }()},
                                {"Data/folder.pex", "f"},
                                {"Data/same.pex", "same"},
                                {"Data\\Scripts\\back.pex", "back"}});
  EventApp events;
  auto plan = updater::check_updates(events.app(), install.path(), host.base_url());
  ASSERT_TRUE(plan) << plan.error().display();
  std::vector<std::string> listed;
  for (const auto& f : plan->to_download) listed.push_back(f.path);
  EXPECT_EQ(listed, (std::vector<std::string>{"Data/changed.pex", "Data/missing.pex", "Data/upper.pex",
                                              "Data/folder.pex"}));
  EXPECT_EQ(plan->up_to_date, 3u);
  // The sizes of the four listed files: "new" 3, "missing!" 8, "upper" 5 and "f" 1, 17 in all.
  EXPECT_EQ(plan->total_bytes, 3u + 8u + 5u + 1u);
  EXPECT_EQ(common::json::dump(manifest::to_json(plan->manifest)), m.dump());
  // The check changes nothing on disk.
  EXPECT_EQ(listing(install.path()),
            (std::vector<std::string>{"Data/", "Data/Scripts/", "Data/Scripts/back.pex", "Data/changed.pex",
                                      "Data/folder.pex/", "Data/same.pex", "Data/upper.pex"}));
}

TEST(UpdateCheck, FailuresComeBeforeAnyEvent) {
  VendorHost host;
  TempDir install("check");
  // A real file beside the install folder, so the "outside" case names a target that exists one
  // level up.
  write(install.path().parent_path() / (install.path().filename().string() + "-secret"), "s");
  const std::string dead = "http://127.0.0.1:" + std::to_string(app_lib::testing::closed_port());
  struct Case {
    std::string name, base, manifest, result;
  };
  const Case cases[] = {
      {"unreachable", dead, "", "http: error sending request for url (" + dead + "/embervale/manifest.json)"},
      {"not json", host.base_url(), "<html>", "http: error decoding response body"},
      {"no manifest", host.base_url(), R"({"client_version":"1"})", "http: error decoding response body"},
      {"outside", host.base_url(),
       R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"files":[{"path":"../)" +
           install.path().filename().string() + R"(-secret","sha256":"x","size":1,"url":"/f"}]})",
       "unsafe manifest path: ../" + install.path().filename().string() + "-secret"},
      {"sizes that wrap", host.base_url(),
       R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"files":[)"
       R"({"path":"a","sha256":"x","size":18446744073709551615,"url":"/f"},)"
       R"({"path":"b","sha256":"x","size":2,"url":"/f"}]})",
       "manifest file sizes add up to more than 18446744073709551615 bytes"},
  };
  // Each case must fail with exactly this text, send no event at all, and fail the same way
  // through full_plan. The unreachable case sets a route on the live host, but its base URL points
  // at the closed port, so that route is never read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.set("/embervale/manifest.json", Route::json(c.manifest));
    EventApp events;
    auto plan = updater::check_updates(events.app(), install.path(), c.base);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().display(), c.result);
    EXPECT_TRUE(events.take().empty());
    auto forced = updater::full_plan(c.base);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error().display(), c.result);
  }
}

TEST(UpdateCheck, ForcedPlanListsEveryFileWithoutLooking) {
  VendorHost host;
  const auto m = publish(host, {{"Data/a", "aa"}, {"Data/b", "bbb"}});
  // full_plan is given only a URL, no folder: every file is listed, up_to_date is 0, and the total
  // is 2 + 3 = 5.
  auto plan = updater::full_plan(host.base_url());
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(common::json::dump(updater::to_json(*plan)),
            nlohmann::ordered_json(
                {{"manifest", m}, {"to_download", m["files"]}, {"up_to_date", 0}, {"total_bytes", 5}})
                .dump());
}

TEST(UpdateCheck, SizesThatAddUpToTheLargestTotalFit) {
  VendorHost host;
  host.set("/embervale/manifest.json",
           Route::json(R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"files":[)"
                       R"({"path":"a","sha256":"x","size":18446744073709551614,"url":"/f"},)"
                       R"({"path":"b","sha256":"x","size":1,"url":"/f"}]})"));
  // 18446744073709551614 + 1 is exactly the largest 64-bit value, so the sum fits. The "sizes that
  // wrap" case above goes 1 byte past it.
  auto plan = updater::full_plan(host.base_url());
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->total_bytes, 18446744073709551615u);
}

TEST(UpdateApply, ReplacesDownloadsPrunesAndRecordsTheRelease) {
  VendorHost host;
  TempDir install("apply");
  write(install.path() / "Data/Scripts/changed.pex", "old content");
  write(install.path() / "Data/Scripts/orphan.pex", "orphan");
  write(install.path() / "Data/Scripts/Old/only-orphans.pex", "orphan");
  write(install.path() / "Data/Scripts/same.pex", "same");
  write(install.path() / "SkyrimSE.exe", "game");
  // Large enough for two progress events within it however the small files' completions (each
  // restarts the 256 KiB count) and the socket's chunks fall between its pieces.
  const std::string big(2'000'000, 'z');
  // same.pex (index 1) is left out of the plan. orphan.pex and Old/only-orphans.pex lie under the
  // Data/Scripts prefix and no release lists them, so they are pruned, and the emptied Old folder
  // goes too. SkyrimSE.exe lies outside every prefix and stays.
  const auto m = publish(host,
                         {{"Data/Scripts/changed.pex", big},
                          {"Data/Scripts/same.pex", "same"},
                          {"Data/New/Deep/added.dll", "added"},
                          {"Data/New/Deep/added.pdb", "symbols"}},
                         {"Data/Scripts", "Data/New"});
  // The 2,000,000-byte body arrives in 20 pieces of 100,000 bytes, 2 ms apart.
  host.set("/files/0", Route{.body = big, .piece = 100'000, .piece_delay = 2ms});
  auto plan = plan_of(m, {0, 2, 3});
  plan.total_bytes = 12345;  // carried as given, never recomputed

  EventApp events;
  ASSERT_EQ(text_of(updater::apply_plan(events.app(), install.path(), plan, host.base_url())), "ok");

  EXPECT_EQ(listing(install.path()),
            (std::vector<std::string>{"Data/", "Data/New/", "Data/New/Deep/", "Data/New/Deep/added.dll",
                                      "Data/New/Deep/added.pdb", "Data/Platform/",
                                      "Data/Platform/embervale-installed.json", "Data/Scripts/",
                                      "Data/Scripts/changed.pex", "Data/Scripts/same.pex", "SkyrimSE.exe"}));
  EXPECT_EQ(read_file(install.path() / "Data/Scripts/changed.pex"), big);
  EXPECT_EQ(read_file(install.path() / "Data/New/Deep/added.dll"), "added");
  EXPECT_EQ(read_file(install.path() / "Data/New/Deep/added.pdb"), "symbols");
  EXPECT_EQ(read_file(installed_manifest::path(install.path())), m.dump(2));

  // One ordered stream: the counters never go back, current_file names the file completed last,
  // and the last event closes with the plan's total.
  const auto p = progress_of(events.take());
  // At least one event is expected per completed file, plus the closing "done".
  ASSERT_GE(p.size(), 3u + 1u);
  std::vector<std::string> completed;
  std::uint64_t last = 0, last_files = 0;
  // Every event but the last is checked; the last is the "done" event, which is checked on its own
  // below.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    EXPECT_EQ(p[i].bytes_total, 12345u);
    EXPECT_EQ(p[i].files_total, 3u);
    EXPECT_GE(p[i].bytes_done, last);
    EXPECT_GE(p[i].files_done, last_files);
    // A rise in files_done marks a completion. Between completions current_file keeps naming the
    // last completed file, and it is "" before any file completes.
    if (p[i].files_done != last_files) completed.push_back(p[i].file);
    EXPECT_EQ(p[i].file, completed.empty() ? "" : completed.back());
    last = p[i].bytes_done;
    last_files = p[i].files_done;
  }
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<std::string>{"Data/New/Deep/added.dll", "Data/New/Deep/added.pdb",
                                                 "Data/Scripts/changed.pex"}));
  // bytes_done counts the bytes actually downloaded (2,000,000 + 5 + 7), not the 12345 the plan
  // claims.
  EXPECT_EQ(last, big.size() + 5 + 7);
  EXPECT_GE(p.size(), 1u + 2u + 3u + 1u) << "the dribbled file reports its progress on the way";
  const auto& done = p.back();
  EXPECT_EQ(std::tie(done.file, done.bytes_done, done.bytes_total, done.files_done, done.files_total),
            std::make_tuple(std::string("done"), std::uint64_t{12345}, std::uint64_t{12345}, std::uint64_t{3},
                            std::uint64_t{3}));
}

TEST(UpdateCommands, AGameFolderNamedInNonAsciiTextIsCheckedAndUpdatedInPlace) {
  using platform::known_folders::path_from_utf8;
  using platform::known_folders::path_to_utf8;
  VendorHost host;
  // The commands read the vendor host's URL from this variable; ScopedEnv restores the old value
  // when the test ends.
  const app_lib::testing::ScopedEnv vendor_url("EMBERVALE_TEST_VENDOR_BASE_URL", host.base_url());
  TempDir base("non-ascii");
  const fs::path game = base.path() / path_from_utf8("Juegos") / path_from_utf8("Skyrim Edición 日本");
  write(game / "Data/same.pex", "same");
  publish(host, {{"Data/same.pex", "same"}, {"Data/Edición.esp", "new"}});
  // The folder is passed as a JSON string of its UTF-8 form, as the page would send it.
  const std::string install = nlohmann::json(path_to_utf8(game)).dump();

  app_lib::testing::TestApp app;
  auto checked = app.call("check_updates", R"({"installPath":)" + install + "}");
  const auto* plan = std::get_if<shell::Resolved>(&*checked.outcome);
  ASSERT_TRUE(plan);
  const auto parsed = nlohmann::json::parse(plan->json);
  ASSERT_EQ(parsed["to_download"].size(), 1u) << plan->json;
  EXPECT_EQ(parsed["to_download"][0]["path"], "Data/Edición.esp");
  EXPECT_EQ(parsed["up_to_date"], 1);

  // The plan JSON from the check is passed back unchanged, so this also covers its round trip
  // through the command layer.
  auto applied = app.call("apply_updates", R"({"installPath":)" + install + R"(,"plan":)" + plan->json + "}");
  ASSERT_TRUE(std::holds_alternative<shell::Resolved>(*applied.outcome));
  EXPECT_EQ(read_file(game / path_from_utf8("Data/Edición.esp")), "new");
  EXPECT_EQ(listing(base.path()),
            (std::vector<std::string>{
                "Juegos/", "Juegos/Skyrim Edición 日本/", "Juegos/Skyrim Edición 日本/Data/",
                "Juegos/Skyrim Edición 日本/Data/Edición.esp", "Juegos/Skyrim Edición 日本/Data/Platform/",
                "Juegos/Skyrim Edición 日本/Data/Platform/embervale-installed.json",
                "Juegos/Skyrim Edición 日本/Data/same.pex"}))
      << "one game folder, no second tree beside it";

  auto installed = app.call("read_installed_version", R"({"installPath":)" + install + "}");
  const auto* version = std::get_if<shell::Resolved>(&*installed.outcome);
  ASSERT_TRUE(version);
  // "1.0.0" is the client_version publish() writes, read back from the record the apply left.
  EXPECT_EQ(nlohmann::json::parse(version->json)["client_version"], "1.0.0");
}

TEST(UpdateApply, EmptyPlanOnlyPrunesAndRecords) {
  VendorHost host;
  TempDir install("apply");
  write(install.path() / "Data/Scripts/orphan.pex", "x");
  const auto m = publish(host, {{"Data/Scripts/kept.pex", "k"}}, {"Data/Scripts"});
  auto plan = plan_of(m, {});
  plan.total_bytes = 9;
  EventApp events;
  // With no downloads the only event is "done", with bytes_done and bytes_total both set to the
  // plan's given total (9) and both file counters 0. Pruning and the record still happen.
  ASSERT_EQ(text_of(updater::apply_plan(events.app(), install.path(), plan, host.base_url())), "ok");
  EXPECT_EQ(
      events.take(),
      (std::vector<std::string>{
          R"(update-progress {"current_file":"done","bytes_done":9,"bytes_total":9,"files_done":0,"files_total":0})"}));
  EXPECT_FALSE(fs::exists(install.path() / "Data/Scripts/orphan.pex"));
  auto installed = installed_manifest::read(install.path());
  ASSERT_TRUE(installed);
  EXPECT_EQ(common::json::dump(manifest::to_json(*installed)), m.dump());
}

// A prefix over the installed manifest's own folder deletes the old record, which the same apply
// then writes again, and keeps the client settings file that no release lists.
TEST(UpdateApply, APrefixOverDataPlatformKeepsTheSettingsAndLeavesTheNewRecord) {
  VendorHost host;
  TempDir install("apply");
  write(installed_manifest::path(install.path()), "previous");
  write(install.path() / "Data/Platform/orphan.dll", "o");
  // The settings file lands at Data/Platform/Plugins/embervale5-client-settings.txt. It lies under
  // the managed prefix, yet the listing below shows that it survives while orphan.dll is removed.
  const settings::ClientPrefs prefs{"10.1.2.3", 7777, "key", "https://master.example"};
  ASSERT_TRUE(settings::write_client_settings(install.path(), prefs));
  const auto m = publish(host, {{"Data/Platform/Plugins/a.dll", "a"}}, {"Data/Platform"});
  EventApp events;
  ASSERT_EQ(text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0}), host.base_url())),
            "ok");
  EXPECT_EQ(
      listing(install.path()),
      (std::vector<std::string>{
          "Data/", "Data/Platform/", "Data/Platform/Plugins/", "Data/Platform/Plugins/a.dll",
          "Data/Platform/Plugins/embervale5-client-settings.txt", "Data/Platform/embervale-installed.json"}));
  EXPECT_EQ(read_file(installed_manifest::path(install.path())), m.dump(2));
  auto kept = settings::read_client_settings(install.path());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->server_ip, prefs.server_ip);
}

// An apply sweeps what a killed one left in the folders it writes into (its downloads' and the
// record's) by the launcher's mark alone: the player's files named in a like form stay as they are.
TEST(UpdateApply, LeavesThePlayersFilesNamedLikeTemporarySiblings) {
  VendorHost host;
  TempDir install("apply");
  const fs::path plugins = install.path() / "Data/SKSE/Plugins";
  const fs::path record = installed_manifest::path(install.path()).parent_path();
  for (const fs::path& folder : {plugins, record}) {
    for (const auto& [name, text] : player_files_named_like_siblings) write(folder / name, text);
    // The ".embervale-<n>-<n>.part" form is the launcher's own mark, so only this file is swept;
    // each entry of player_files_named_like_siblings has to come through with its content
    // unchanged.
    write(folder / "embervale.dll.embervale-999999-1.part", "left by a killed apply");
  }
  const auto m = publish(host, {{"Data/SKSE/Plugins/embervale.dll", "plugin"}});
  EventApp events;
  ASSERT_EQ(text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0}), host.base_url())),
            "ok");
  auto expected = player_files_named_like_siblings;
  expected["embervale.dll"] = "plugin";
  EXPECT_EQ(contents_in(plugins), expected);
  expected.erase("embervale.dll");
  // The record's folder keeps the player's look-alike files next to the new record.
  expected["embervale-installed.json"] = m.dump(2);
  EXPECT_EQ(contents_in(record), expected);
}

// The record is written after the "done" event: when it cannot be, the files are in place, the
// orphans pruned, and the apply still fails.
TEST(UpdateApply, ARecordThatCannotBeWrittenFailsAfterDone) {
  VendorHost host;
  TempDir install("apply");
  // A plain file at Data/Platform makes creating the record's folder fail with ENOTDIR (20), after
  // the download and the pruning have already run.
  write(install.path() / "Data/Platform", "a file where the record's folder goes");
  write(install.path() / "Data/Scripts/orphan.pex", "o");
  const auto m = publish(host, {{"Data/Scripts/a.pex", "a"}}, {"Data/Scripts"});
  EventApp events;
  EXPECT_EQ(text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0}), host.base_url())),
            "io: Not a directory (os error 20)");
  EXPECT_EQ(read_file(install.path() / "Data/Scripts/a.pex"), "a");
  EXPECT_FALSE(fs::exists(install.path() / "Data/Scripts/orphan.pex"));
  EXPECT_EQ(read_file(install.path() / "Data/Platform"), "a file where the record's folder goes");
  const auto p = progress_of(events.take());
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back().file, "done");
}

TEST(UpdateApply, FirstFailureStopsWithTheOldFileWholeAndNoPartLeft) {
  struct Case {
    std::string name;
    Route second;            // how /files/1 answers
    std::string second_sha;  // empty: the real digest
    bool target_is_folder;   // the second target is a non-empty folder
    std::string result;      // with <url> for the second file's address
  };
  const std::string body = "new second";
  const Case cases[] = {
      {"404", Route{.status = 404, .body = "gone"}, "", false,
       "http: HTTP status client error (404 Not Found) for url (<url>)"},
      {"digest differs", Route{.body = body}, std::string(64, 'a'), false,
       "hash mismatch on Data/b.dll: expected " + std::string(64, 'a') + ", got " + sha_of(body)},
      {"upper-case digest", Route{.body = body}, "UPPER", false,
       "hash mismatch on Data/b.dll: expected UPPER, got " + sha_of(body)},
      {"body cut short", Route{.body = body, .send_only = 3}, "", false,
       "http: error reading response body for url (<url>)"},
      {"target is a folder", Route{.body = body}, "", true, "io: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VendorHost host;
    TempDir install("apply");
    write(install.path() / "Data/a.dll", "old first");
    if (c.target_is_folder) {
      write(install.path() / "Data/b.dll/inside", "x");
    } else {
      write(install.path() / "Data/b.dll", "old second");
    }
    write(installed_manifest::path(install.path()), "previous");
    auto m = publish(
        host, {{"Data/a.dll", "new first"}, {"Data/b.dll", body, c.second_sha}, {"Data/c.dll", "third"}});
    // The first file is in place before the second answers; the third is mid-body and must stop.
    Route second = c.second;
    second.head_delay = 300ms;
    host.set("/files/1", second);
    // Sends 2 of the 5 bytes and then keeps the connection open and silent, so this transfer never
    // ends by itself: only the apply stopping it after the second file's failure ends it.
    host.set("/files/2", Route{.body = "third", .send_only = 2, .hold = true});
    EventApp events;
    const std::string result =
        text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0, 1, 2}), host.base_url()));
    std::string expected = c.result;
    // Only the first "<url>" is replaced, with the full address of /files/1.
    if (auto at = expected.find("<url>"); at != std::string::npos)
      expected.replace(at, 5, host.url("/files/1"));
    EXPECT_EQ(result, expected);
    EXPECT_EQ(read_file(install.path() / "Data/a.dll"), "new first");
    if (c.target_is_folder) {
      EXPECT_EQ(read_file(install.path() / "Data/b.dll/inside"), "x");
    } else {
      EXPECT_EQ(read_file(install.path() / "Data/b.dll"), "old second");
    }
    // No partial file stays, also of the third file stopped mid-body.
    EXPECT_EQ(common::testing::names_in(install.path() / "Data"),
              (std::set<std::string>{"Platform", "a.dll", "b.dll"}));
    EXPECT_FALSE(fs::exists(install.path() / "Data/c.dll"));
    EXPECT_EQ(read_file(installed_manifest::path(install.path())), "previous");
    // A failed apply never sends "done".
    for (const auto& p : progress_of(events.take())) EXPECT_NE(p.file, "done");
  }
}

TEST(UpdateApply, RefusesUnsafePlansBeforeWritingAnything) {
  struct Case {
    std::string path, url, result;
  };
  const Case cases[] = {
      {"../x.dll", "/files/0", "unsafe manifest path: ../x.dll"},
      {"/abs.dll", "/files/0", "unsafe manifest path: /abs.dll"},
      {"Data\\..\\..\\x.dll", "/files/0", "unsafe manifest path: Data\\..\\..\\x.dll"},
      {"C:x.dll", "/files/0", "unsafe manifest path: C:x.dll"},
      {"C:/x.dll", "/files/0", "unsafe manifest path: C:/x.dll"},
      {"\\\\server\\share\\x.dll", "/files/0", "unsafe manifest path: \\\\server\\share\\x.dll"},
      {"", "/files/0", "unsafe manifest path: "},
      {"./.", "/files/0", "unsafe manifest path: ./."},
      {std::string("Data/x\0.dll", 11), "/files/0",
       "unsafe manifest path: " + std::string("Data/x\0.dll", 11)},
      // Names the sweep of abandoned temporary files would remove or rename.
      {"Data/x.dll.embervale-1-2.tmp", "/files/0", "unsafe manifest path: Data/x.dll.embervale-1-2.tmp"},
      {"Data/x.dll.Embervale-1-2.REPLACED", "/files/0",
       "unsafe manifest path: Data/x.dll.Embervale-1-2.REPLACED"},
      {"Data/x.dll", "@127.0.0.2/files/0", "download url carries user information: <base>@127.0.0.2/files/0"},
      {"Data/x.dll", "0/files/0", "download url leaves the vendor host: <base>0/files/0"},
      // libcurl would guess "http://" and send the user and password to that port.
      {"Data/x.dll", "httpuser:pw@127.0.0.1:<port>/files/0",
       "download url is not an http or https URL: httpuser:pw@127.0.0.1:<port>/files/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    VendorHost host;
    TempDir root("apply");
    // The game folder sits one level down, so a path escaping it with ".." would land in root and
    // show up in the listing below.
    const fs::path install = root.path() / "game";
    write(install / "Data/keep.dll", "keep");
    // Replaces the first "<base>" and the first "<port>" with this host's values, so expected
    // texts can name addresses only known at run time.
    const auto fill = [&](std::string text) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"<base>", host.base_url()},
                                        {"<port>", std::to_string(host.port())}}) {
        if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
      }
      return text;
    };
    auto m = publish(host, {{"Data/fine.dll", "fine"}, {c.path, "evil"}});
    m["files"][1]["url"] = fill(c.url);
    EventApp events;
    const std::string expected = fill(c.result);
    EXPECT_EQ(text_of(updater::apply_plan(events.app(), install, plan_of(m, {0, 1}), host.base_url())),
              expected);
    // The plan is refused as a whole: the first file is valid, yet nothing is written, no request
    // reaches the host and no event is sent.
    EXPECT_EQ(listing(root.path()), (std::vector<std::string>{"game/", "game/Data/", "game/Data/keep.dll"}));
    EXPECT_TRUE(host.requests().empty());
    EXPECT_TRUE(events.take().empty());
  }
}

// Doubled and trailing separators and "." pieces name the same file as the plain path, in the
// check, the apply and the pruning alike.
TEST(UpdateApply, PathFormsThatNameTheSameFile) {
  VendorHost host;
  TempDir install("apply");
  write(install.path() / "Data/orphan.dll", "o");
  const auto m = publish(
      host, {{"Data//a.dll", "a"}, {"Data/./b.dll", "b"}, {"./c.dll", "c"}, {"Data/d/", "d"}}, {"Data"});
  EventApp events;
  ASSERT_EQ(
      text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0, 1, 2, 3}), host.base_url())),
      "ok");
  // "Data//a.dll", "Data/./b.dll", "./c.dll" and "Data/d/" land as Data/a.dll, Data/b.dll, c.dll
  // and the file Data/d. orphan.dll is pruned under the "Data" prefix, and the second check finds
  // all four current.
  EXPECT_EQ(listing(install.path()),
            (std::vector<std::string>{"Data/", "Data/Platform/", "Data/Platform/embervale-installed.json",
                                      "Data/a.dll", "Data/b.dll", "Data/d", "c.dll"}));
  auto plan = updater::check_updates(events.app(), install.path(), host.base_url());
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->up_to_date, 4u);
}

TEST(UpdateApply, NamesThatDifferInTheirExtensionAndRepeatedPaths) {
  VendorHost host;
  TempDir install("apply");
  const auto m = publish(
      host, {{"Data/x.dll", "dll"}, {"Data/x.pdb", "pdb"}, {"Data/x.dll", "dll"}, {"archive.tar.gz", "tgz"}});
  EventApp events;
  ASSERT_EQ(
      text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0, 1, 2, 3}), host.base_url())),
      "ok");
  EXPECT_EQ(read_file(install.path() / "Data/x.dll"), "dll");
  EXPECT_EQ(read_file(install.path() / "Data/x.pdb"), "pdb");
  EXPECT_EQ(read_file(install.path() / "archive.tar.gz"), "tgz");
  EXPECT_EQ(common::testing::names_in(install.path() / "Data"),
            (std::set<std::string>{"Platform", "x.dll", "x.pdb"}));
  // Data/x.dll is listed at 0 and 2: only the last listing is fetched, once. The extra dots in
  // "archive.tar.gz" and the shared stem of x.dll and x.pdb change nothing.
  EXPECT_EQ(host.hits("/files/0"), 0u);
  EXPECT_EQ(host.hits("/files/2"), 1u);
}

TEST(UpdateApply, TwoAppliesOnOneFolderRunOneAfterTheOther) {
  VendorHost host;
  TempDir install("apply");
  std::vector<File> files;
  for (int i = 0; i < 4; ++i) files.push_back({"Data/f" + std::to_string(i), std::string(2000, 'a' + i)});
  const auto m = publish(host, files);
  // Each 2000-byte file arrives in 4 pieces of 500 bytes, 5 ms apart, so the two runs would
  // overlap if nothing kept them apart.
  for (int i = 0; i < 4; ++i) {
    host.set("/files/" + std::to_string(i),
             Route{.body = files[i].content, .piece = 500, .piece_delay = 5ms});
  }
  EventApp events;
  const auto plan = plan_of(m, {0, 1, 2, 3});
  std::string first, second;
  // Both threads apply the same plan to the same folder and send to the same channel, so their
  // events interleave there unless the applies run one after the other.
  std::thread a(
      [&] { first = text_of(updater::apply_plan(events.app(), install.path(), plan, host.base_url())); });
  std::thread b(
      [&] { second = text_of(updater::apply_plan(events.app(), install.path(), plan, host.base_url())); });
  a.join();
  b.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "ok");
  // Two whole runs, the second starting after the first one's "done".
  const auto p = progress_of(events.take());
  std::vector<std::uint64_t> files_done;
  // Collapses the events into the files_done values in the order they change, with "done" written
  // as 99. An interleaving of the two runs would break the two clean sequences of 0 to 4 expected
  // below.
  for (const auto& e : p) {
    if (e.file == "done" || files_done.empty() || files_done.back() != e.files_done) {
      files_done.push_back(e.file == "done" ? 99 : e.files_done);
    }
  }
  EXPECT_EQ(files_done, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 99, 0, 1, 2, 3, 4, 99}));
}

// As a sequential apply would leave it: the last listing's bytes, downloaded once, also when the
// first listing would arrive last. Paths the file system reads as one name count as one.
TEST(UpdateApply, APathListedTwiceIsOneFileWithItsLastListing) {
  VendorHost host;
  TempDir install("apply");
  const auto m = publish(host, {{"Data/x.dll", "first listing"},
                                {"Data/y.dll", "y"},
                                {"Data//./x.dll", "last listing"},
                                {"Data/Case.dll", "upper"},
                                {"data/case.DLL", "lower"}});
  // The 500 ms delay would make the first listing's bytes arrive after the last listing's if both
  // were fetched; zero hits shows the first listing is never fetched at all.
  host.set("/files/0", Route{.body = "first listing", .head_delay = 500ms});
  EventApp events;
  ASSERT_EQ(text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0, 1, 2, 3, 4}),
                                        host.base_url())),
            "ok");
  EXPECT_EQ(read_file(install.path() / "Data/x.dll"), "last listing");
  EXPECT_EQ(host.hits("/files/0"), 0u);
  EXPECT_EQ(host.hits("/files/2"), 1u);
  EXPECT_EQ(read_file(install.path() / "Data/y.dll"), "y");

  // Letter case names one file only where the file system folds it.
  const bool folds = client_path::key_of_text("Data/Case.dll") == client_path::key_of_text("data/case.DLL");
  EXPECT_EQ(host.hits("/files/3"), folds ? 0u : 1u);
  EXPECT_EQ(read_file(install.path() / "data/case.DLL"), "lower");
  if (!folds) {
    EXPECT_EQ(read_file(install.path() / "Data/Case.dll"), "upper");
  }
  // Five listings make four files once the two x.dll forms merge, and three where letter case also
  // folds.
  EXPECT_EQ(progress_of(events.take()).back().files_total, folds ? 3u : 4u);
}

// A host that declares another length than the manifest's size, or sends past it, ends the
// apply as soon as it shows, with nothing of it on disk: without the rule the endless body
// would fill the disk and the over-declared one would be read whole first.
TEST(UpdateApply, AClientFileIsHeldToItsManifestSizeAsItArrives) {
  struct Case {
    std::string name;
    Route route;
    std::string result;  // the error's text up to the count of bytes got
  };
  const std::string expected = "size mismatch on Data/a.dll: expected 5 bytes, got ";
  // The 5 GiB case is decided from the header alone while the host holds the connection: the
  // error's count is 5 << 30 = 5368709120. The endless case reports however much had arrived,
  // checked below only to exceed 5.
  const Case cases[] = {
      {"endless, no length", Route{.body = std::string(64 * 1024, 'x'), .endless = true}, expected},
      {"declares 5 GiB", Route{.body = "12345", .hold = true, .content_length = std::uint64_t{5} << 30},
       expected + "5368709120"},
      {"declares 4 bytes", Route{.body = "12345", .content_length = 4}, expected + "4"},
      {"one byte more", Route{.body = "123456"}, expected + "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VendorHost host;
    TempDir install("apply");
    write(install.path() / "Data/a.dll", "old");
    const auto m = publish(host, {{"Data/a.dll", "12345"}});
    host.set("/files/0", c.route);
    EventApp events;
    const std::string result =
        text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0}), host.base_url()));
    ASSERT_TRUE(result.starts_with(c.result)) << result;
    if (c.result == expected) {
      EXPECT_GT(std::stoull(result.substr(expected.size())), 5u);
    }
    // The old file stays whole, and no temporary sibling is left beside it.
    EXPECT_EQ(read_file(install.path() / "Data/a.dll"), "old");
    EXPECT_EQ(common::testing::names_in(install.path() / "Data"), std::set<std::string>{"a.dll"});
  }
}

// With the real minimum rate (30 KiB in the last 30 s): 8 KiB every 20 s, which libcurl's own
// speed limit let run for ever, ends the apply in about 30 s.
TEST(UpdateApply, AHostSendingTooLittleInBurstsEndsTheApply) {
  VendorHost host;
  TempDir install("apply");
  // At 8 KiB every 20 s, no 30 s window sees more than 16 KiB, which is under the 30 KiB floor.
  // The 1 MiB body (128 pieces) cannot finish before the limit trips.
  const std::string big(1 << 20, 'b');
  const auto m = publish(host, {{"Data/big.bsa", big}});
  host.set("/files/0", Route{.body = big, .piece = 8 * 1024, .piece_delay = 20s});
  EventApp events;
  EXPECT_EQ(text_of(updater::apply_plan(events.app(), install.path(), plan_of(m, {0}), host.base_url())),
            "http: operation timed out for url (" + host.url("/files/0") + ")");
  // The timed-out download leaves no file behind in Data.
  EXPECT_TRUE(common::testing::names_in(install.path() / "Data").empty());
}
