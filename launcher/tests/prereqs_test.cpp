#include "src/prereqs.h"

#include "src/hash.h"
#include "src/partial_file.h"

#include "folder_files.h"
#include "test_app.h"
#include "vendor_host.h"
#include "zip_fixture.h"

#include "platform/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

using namespace app_lib;
using app_lib::testing::build_zip;
using app_lib::testing::files_under;
using app_lib::testing::read_file;
using app_lib::testing::sample_content;
using app_lib::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

template <class T>
std::string failure(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

std::string sha256(std::string_view bytes) {
  hash::Sha256 h;
  h.update(std::span<const char>(bytes.data(), bytes.size()));
  return h.finish();
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The loopback vendor host as the launcher's vendor base.
class Vendor : public ::testing::Test {
 protected:
  app_lib::testing::VendorHost m_host;
  app_lib::testing::ScopedEnv m_base{"EMBERVALE_TEST_VENDOR_BASE_URL", m_host.base_url()};

  prereqs::PrereqEntry serve(const std::string& target, const std::string& body, int status = 200) {
    m_host.set(target, app_lib::testing::Route{.status = status, .body = body});
    return {.url = target, .sha256 = sha256(body), .size = body.size(), .version = "2.2.6"};
  }
};

}  // namespace

TEST(Vcredist, RunsTheInstallerSilentlyAndJudgesItsExitCode) {
  TempDir dir("vcredist");
  const fs::path installer = dir.path() / "vc_redist.x64.exe";
  const fs::path record = dir.path() / "argv";
  for (const auto& [code, text] :
       std::vector<std::pair<int, std::string>>{{0, "ok"}, {3, "vc_redist exit code Some(3)"}}) {
    SCOPED_TRACE(code);
    app_lib::testing::write_script(installer, "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " +
                                                  record.string() + "\nexit " + std::to_string(code));
    EXPECT_EQ(failure(prereqs::run_vcredist(installer)), text);
    EXPECT_EQ(app_lib::testing::read_argv(record),
              (std::vector<std::string>{"/install", "/quiet", "/norestart"}));
  }
  EXPECT_TRUE(failure(prereqs::run_vcredist(dir.path() / "missing.exe")).starts_with("io: "));

  // Codes that only Windows produces.
  using platform::process::ExitStatus;
  struct Case {
    ExitStatus status;
    std::string text;
  };
  const Case cases[] = {{ExitStatus::exited(1638), "ok"},
                        {ExitStatus::exited(3010), "vc_redist exit code Some(3010)"},
                        {ExitStatus::exited(-1073741819), "vc_redist exit code Some(-1073741819)"},
                        {ExitStatus::signalled(9), "vc_redist exit code None"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::process::SpawnSpec seen;
    const auto runner = [&](const platform::process::SpawnSpec& spec) -> platform::Result<ExitStatus> {
      seen = spec;
      return c.status;
    };
    EXPECT_EQ(failure(prereqs::run_vcredist(installer, runner)), c.text);
    EXPECT_EQ(seen.program, installer);
    EXPECT_EQ(seen.window, platform::process::ConsoleWindow::Default);
  }
}

TEST(DefenderExclusion, TheFolderReachesPowershellOnlyAsData) {
  TempDir dir("defender");
  const fs::path bin = dir.path() / "bin";
  const fs::path record = dir.path() / "record";
  app_lib::testing::write_script(bin / "powershell", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " +
                                                         record.string() +
                                                         "\nprintf '%s' \"$EMBERVALE_EXCLUSION_PATH\" > " +
                                                         record.string() + ".env\nexit ${FAKE_EXIT:-0}");
  app_lib::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const std::string quotes[] = {"Skyrim's",      "Skyrim\u2019s", "Skyrim\u2018s",
                                "Sky\"rim",      "Sky`rim",       "$(Remove-Item C:\\ -Recurse)",
                                "a' ; calc ; '", "Ana Mar\u00eda"};
  for (const auto& name : quotes) {
    SCOPED_TRACE(name);
    const fs::path game = dir.path() / "games" / name;
    fs::create_directories(game);
    ASSERT_EQ(failure(prereqs::add_defender_exclusion(game.string())), "ok");
    EXPECT_EQ(app_lib::testing::read_argv(record),
              (std::vector<std::string>{"-NoProfile", "-Command",
                                        "Add-MpPreference -ExclusionPath $env:EMBERVALE_EXCLUSION_PATH"}));
    EXPECT_EQ(read_file(record.string() + ".env"), game.string());
  }

  const fs::path game = dir.path() / "games" / "Skyrim's";
  {
    app_lib::testing::ScopedEnv refuse("FAKE_EXIT", "1");
    EXPECT_EQ(failure(prereqs::add_defender_exclusion(game.string())),
              "no se pudo agregar exclusi\u00f3n Defender (\u00bfcorriste el launcher como admin?)");
  }
  // Anything but an existing absolute folder runs nothing.
  fs::remove(record);
  for (const std::string& bad : {std::string("relative/games"), (dir.path() / "missing").string(),
                                 (bin / "powershell").string(), std::string("")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(failure(prereqs::add_defender_exclusion(bad)).starts_with("la carpeta del juego no existe"));
  }
  EXPECT_FALSE(fs::exists(record));
  app_lib::testing::ScopedEnv empty_path("PATH", (dir.path() / "empty").string());
  EXPECT_EQ(failure(prereqs::add_defender_exclusion(game.string())),
            "io: No such file or directory (os error 2)");
}

TEST_F(Vendor, PrerequisitesManifestReadingRules) {
  const std::string entry = R"({"url":"/files/skse.zip","sha256":"ab","size":3,"version":"2.2.6")";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string result;
  };
  const Case cases[] = {
      {"an extra key is dropped",
       R"({"skse":)" + entry + R"(,"name":"x"},"vcredist":["https://x/vc.exe","cd",4,"14"]})", 200,
       R"({"skse":{"url":"/files/skse.zip","sha256":"ab","size":3,"version":"2.2.6"},"vcredist":{"url":"https://x/vc.exe","sha256":"cd","size":4,"version":"14"}})"},
      {"an error status with a valid body", R"({"skse":)" + entry + R"(},"vcredist":)" + entry + "}}", 500,
       R"({"skse":{"url":"/files/skse.zip","sha256":"ab","size":3,"version":"2.2.6"},"vcredist":{"url":"/files/skse.zip","sha256":"ab","size":3,"version":"2.2.6"}})"},
      {"no skse", R"({"vcredist":)" + entry + "}}", 200, "error decoding response body"},
      {"a null field", R"({"skse":)" + entry + R"(},"vcredist":null})", 200, "error decoding response body"},
      {"not json", "<html>", 200, "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_host.set("/embervale/prereqs.json", app_lib::testing::Route::json(c.body, c.status));
    auto manifest = prereqs::fetch_prereqs();
    EXPECT_EQ(manifest ? common::json::dump(prereqs::to_json(*manifest)) : manifest.error().text(), c.result);
  }
}

TEST_F(Vendor, VerifiedDownloadStreamsIntoAPartialFile) {
  TempDir dir("prereq-download");
  const std::string body = sample_content(100000, 4);
  auto entry = serve("/files/skse.zip", body);
  {
    auto part = prereqs::download(entry, dir.path() / "skse.zip");
    ASSERT_TRUE(part) << part.error().display();
    EXPECT_EQ(part->target(), dir.path() / "skse.zip");
    EXPECT_EQ(read_file(part->path()), body);
    EXPECT_EQ(m_host.hits("/files/skse.zip"), 1u);
  }

  auto wrong = entry;
  wrong.sha256 = upper(entry.sha256);
  auto larger = entry;
  larger.size = body.size() + 1;
  auto missing = serve("/files/gone.zip", "", 404);
  struct Case {
    prereqs::PrereqEntry entry;
    std::string text;
  };
  const Case cases[] = {
      {wrong, "hash mismatch on " + m_host.url("/files/skse.zip") + ": expected " + wrong.sha256 + ", got " +
                  sha256(body)},
      {larger, "size mismatch on " + m_host.url("/files/skse.zip") + ": expected 100001 bytes, got 100000"},
      {missing,
       "http: HTTP status client error (404 Not Found) for url (" + m_host.url("/files/gone.zip") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure(prereqs::download(c.entry, dir.path() / "skse.zip")), c.text);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Vendor, SkseInstallsFromTheVerifiedArchive) {
  TempDir games("skse-install");
  const fs::path game = games.path() / "Skyrim";  // made by the install
  const std::string zip = build_zip({{"skse64_loader.exe", "loader"}, {"Data/SKSE/Plugins/a.dll", "a"}});
  auto entry = serve("/files/skse.zip", zip);
  ASSERT_EQ(failure(prereqs::install_skse(game.string(), entry)), "ok");
  EXPECT_EQ(read_file(game / "skse64_loader.exe"), "loader");
  EXPECT_EQ(read_file(game / "Data/SKSE/Plugins/a.dll"), "a");
  EXPECT_EQ(files_under(game), (std::set<std::string>{"skse64_loader.exe", "Data/SKSE/Plugins/a.dll"}));
}

// However the download or the archive fails, the old loader stays and the archive's partial file
// is gone; a partial file a killed install left is swept.
TEST_F(Vendor, FailedSkseInstallsLeaveOnlyWhatWasThere) {
  TempDir work("skse-refused");
  const std::string zip = build_zip({{"skse64_loader.exe", sample_content(300 * 1024, 5)}});
  // Declares one byte past the cap, with no body to send: refused before the body.
  const fs::path declared = work.path() / "declared.zip";
  write_file(declared, "");
  fs::resize_file(declared, (std::uint64_t{512} << 20) + 1);
  m_host.set("/files/declared.zip", app_lib::testing::Route{.file = declared});
  m_host.set("/files/endless.zip", app_lib::testing::Route{.body = zip, .endless = true});
  m_host.set("/files/cut.zip", app_lib::testing::Route{.body = zip, .send_only = zip.size() / 2});
  m_host.set("/files/overlong.zip",
             app_lib::testing::Route{.body = zip, .hold = true, .content_length = zip.size() + 1});
  const auto at = [&](const std::string& target, std::uint64_t size) {
    return prereqs::PrereqEntry{.url = target, .sha256 = sha256(zip), .size = size, .version = "2.2.6"};
  };
  const auto size_text = [&](const std::string& target) {
    return "size mismatch on " + m_host.url(target) + ": expected " + std::to_string(zip.size()) +
           " bytes, got ";
  };
  const auto cap_text = [&](const std::string& target) {
    return "http: response body larger than the cap of 512 MiB for url (" + m_host.url(target) + ")";
  };
  auto wrong = serve("/files/skse.zip", zip);
  wrong.sha256 = sha256("something else");
  const std::string not_zip = sample_content(4096, 6);

  struct Case {
    std::string name;
    prereqs::PrereqEntry entry;
    std::string prefix;
  };
  const Case cases[] = {
      {"declared past the cap", at("/files/declared.zip", (std::uint64_t{512} << 20) + 1),
       cap_text("/files/declared.zip")},
      // Held to the entry's size as it arrives: the endless body ends at its first byte past it,
      // and a declared length past it is refused before the body.
      {"endless", at("/files/endless.zip", zip.size()), size_text("/files/endless.zip")},
      {"declared past its size", at("/files/overlong.zip", zip.size()),
       size_text("/files/overlong.zip") + std::to_string(zip.size() + 1)},
      {"cut short", at("/files/cut.zip", zip.size()),
       "http: error reading response body for url (" + m_host.url("/files/cut.zip") + ")"},
      {"hash mismatch", wrong, "hash mismatch on " + m_host.url("/files/skse.zip")},
      {"no archive", serve("/files/not.zip", not_zip), "zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = work.path() / "game";
    write_file(game / "skse64_loader.exe", "old loader");
    write_file(game / "skse.zip.embervale-999999-1.part", "left by a killed install");
    const std::string text = failure(prereqs::install_skse(game.string(), c.entry));
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_EQ(files_under(game), std::set<std::string>{"skse64_loader.exe"});
    EXPECT_EQ(read_file(game / "skse64_loader.exe"), "old loader");
  }
  // A folder made for the install goes again with the failure.
  const fs::path fresh = work.path() / "fresh";
  EXPECT_TRUE(
      failure(prereqs::install_skse(fresh.string(), at("/files/cut.zip", zip.size()))).starts_with("http: "));
  EXPECT_FALSE(fs::exists(fresh));
}

// Concurrent installs into one folder all succeed, and a reader (PLAY) never finds a loader that
// is only partly written.
TEST_F(Vendor, ConcurrentSkseInstallsAllSucceedAndTheLoaderIsAlwaysWhole) {
  TempDir game("skse-concurrent");
  const std::string loader = sample_content(2 << 20, 7);
  auto entry =
      serve("/files/skse.zip", build_zip({{"skse64_loader.exe", loader}, {"Data/SKSE/Plugins/a.dll", "a"}}));
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0, seen = 0;
  std::thread reader([&] {
    while (!done) {
      auto now = platform::file::read_whole(game.path() / "skse64_loader.exe");
      if (!now) continue;  // not there yet
      ++seen;
      if (*now != loader) ++torn;
    }
  });
  std::vector<std::string> results(20);
  {
    std::vector<std::jthread> installs;
    for (auto& result : results) {
      installs.emplace_back([&] { result = failure(prereqs::install_skse(game.path().string(), entry)); });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(results, std::vector<std::string>(20, "ok"));
  EXPECT_EQ(torn, 0) << "of " << seen << " reads";
  EXPECT_EQ(read_file(game.path() / "skse64_loader.exe"), loader);
  EXPECT_EQ(files_under(game.path()),
            (std::set<std::string>{"skse64_loader.exe", "Data/SKSE/Plugins/a.dll"}));
}

TEST_F(Vendor, RedistributableIsWrittenThenRun) {
  app_lib::testing::TestApp app;
  const fs::path record = app.records() / "vc_redist.argv";
  const fs::path installer = app.local_data_dir() / "prereqs" / "vc_redist.x64.exe";
  const std::string script =
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + record.string() + "\nexit " + "3\n";
  auto entry = serve("/files/vc_redist.x64.exe", script);

  auto wrong = entry;
  wrong.sha256 = sha256("other");
  // An endless body ends at the entry's size.
  auto endless = entry;
  endless.url = "/files/endless.exe";
  m_host.set(endless.url, app_lib::testing::Route{.body = script, .endless = true});
  for (const auto& [bad, text] : std::vector<std::pair<prereqs::PrereqEntry, std::string>>{
           {wrong, "hash mismatch on "},
           {endless, "size mismatch on " + m_host.url(endless.url) + ": expected " +
                         std::to_string(script.size()) + " bytes, got "}}) {
    SCOPED_TRACE(text);
    const std::string result = failure(prereqs::install_vcredist(app.handle(), bad));
    EXPECT_TRUE(result.starts_with(text)) << result;
    EXPECT_TRUE(fs::is_empty(installer.parent_path()));
    EXPECT_FALSE(fs::exists(record));
  }

  EXPECT_EQ(failure(prereqs::install_vcredist(app.handle(), entry)), "vc_redist exit code Some(3)");
  EXPECT_EQ(read_file(installer), script);
  EXPECT_EQ(app_lib::testing::read_argv(record),
            (std::vector<std::string>{"/install", "/quiet", "/norestart"}));
}
