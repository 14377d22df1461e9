/*
 * Tests mumble::ensure_installed. When the client executable is missing, it takes the installer
 * from a local cache or downloads it, checks the SHA-256, and runs it with /S through the given
 * runner. It then confirms the executable appeared and seeds the client's database and registry.
 * The fixture serves a generated shell-script installer from a loopback vendor host, with APPDATA
 * and the install folder under the test app's records. The tests cover the full flow, cache and
 * download cases, installer exit outcomes, non-fatal seeding failures, and two concurrent calls
 * sharing one install.
 */
#include "src/mumble.h"

#include "src/hash.h"

#include "command_output.h"
#include "common/testing/log_capture.h"
#include "test_app.h"
#include "vendor_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

using namespace app_lib;
using app_lib::testing::read_file;
using app_lib::testing::Route;
using app_lib::testing::ScopedEnv;
using app_lib::testing::TestApp;
using common::testing::ModuleLogCapture;
namespace fs = std::filesystem;

namespace {

// Digest text of the given bytes as hash::Sha256 finishes it. It is used both as the expected
// value and to build mismatch messages.
std::string sha256(std::string_view bytes) {
  hash::Sha256 h;
  h.update(std::span<const char>(bytes.data(), bytes.size()));
  return h.finish();
}

// Success becomes the status JSON and failure its display text, so one string compares either way.
std::string outcome(const Result<mumble::MumbleStatus>& r) {
  return r ? common::json::dump(mumble::to_json(*r)) : r.error().display();
}

// A windowless launcher with the voice client's installer on a loopback host. The fake
// installer creates the client where the real one would (when it exits 0 and is told to) and
// appends a line per run to a record.
class MumbleInstall : public ::testing::Test {
 protected:
  TestApp m_app;
  app_lib::testing::VendorHost m_host;
  ScopedEnv m_appdata{"APPDATA", (m_app.records() / "Roaming").string()};
  // Dereferenced without a check, so default_install_dir must yield a path in the test
  // environment.
  fs::path m_install_dir = *mumble::default_install_dir();
  fs::path m_cache = m_app.local_data_dir() / "prereqs" / "mumble_client-1.5.857.x64.exe";
  fs::path m_runs = m_app.records() / "installer.runs";
  const std::string m_target = "/embervale/mumble/mumble_client-1.5.857.x64.exe";

  // The script appends its arguments to m_runs, may sleep, and may create the client executable
  // where mumble_exe_path expects it, then exits with the given code. For example, installer(2,
  // false) only records its arguments and exits 2.
  std::string installer(int exit_code, bool creates_client = true, int seconds = 0) const {
    std::string body = "#!/bin/sh\necho \"$@\" >> '" + m_runs.string() + "'\n";
    if (seconds > 0) body += "sleep " + std::to_string(seconds) + "\n";
    if (creates_client) {
      body += "mkdir -p '" + (m_install_dir / "client").string() + "' && : > '" +
              mumble::mumble_exe_path(m_install_dir).string() + "'\n";
    }
    return body + "exit " + std::to_string(exit_code) + "\n";
  }
  // Pairs the host URL with the digest of this body, so serving any other bytes gives a sha256
  // mismatch.
  mumble::InstallerSource source_for(const std::string& body) const {
    return {m_host.url(m_target), sha256(body)};
  }
  void put_cache(const std::string& bytes) const {
    fs::create_directories(m_cache.parent_path());
    std::ofstream(m_cache, std::ios::binary) << bytes;
  }
  // Runs the installer through the real process runner; tests that need other exit statuses pass
  // their own runner directly.
  Result<mumble::MumbleStatus> ensure(const mumble::InstallerSource& source) {
    return mumble::ensure_installed(m_app.handle(), source, platform::process::run_and_wait);
  }
  std::string installed() const {
    return R"({"installed":true,"running":false,"install_path":")" + m_install_dir.string() + R"("})";
  }
};

// How many partial downloads lie beside `file`.
int partial_files_beside(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  // A listing error ends the loop and leaves the count as it stands. Each .part entry adds one
  // through the bool-to-int conversion.
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    n += it->path().extension() == ".part";
  }
  return n;
}

}  // namespace

TEST_F(MumbleInstall, DownloadsVerifiesRunsAndSeeds) {
  const std::string body = installer(0);
  m_host.set(m_target, Route{.body = body});
  ModuleLogCapture log("app_lib::mumble");
  // The answer comes only after download, install and seeding, and reports the client as not
  // running.
  EXPECT_EQ(outcome(ensure(source_for(body))), installed());
  EXPECT_EQ(read_file(m_cache), body);
  EXPECT_EQ(partial_files_beside(m_cache), 0);
  // Exactly one installer run, with /S as its only argument.
  EXPECT_EQ(read_file(m_runs), "/S\n");
  EXPECT_EQ(log.count_starting("info [mumble] not installed, starting silent install flow"), 1u);
  EXPECT_EQ(log.count_starting("info [mumble] downloading " + m_host.url(m_target)), 1u);
  EXPECT_EQ(log.count_starting("info [mumble] installer cached at " + m_cache.string()), 1u);
  EXPECT_EQ(log.count_starting("info [mumble] install complete, seeding sqlite + registry"), 1u);
  // Seeded: the client's database and registry hold the server.
  const fs::path db = m_app.records() / "Roaming" / "Mumble" / "Mumble" / "mumble.sqlite";
  EXPECT_EQ(
      app_lib::testing::command_output("sqlite3 -batch '" + db.string() + "' 'SELECT name FROM servers'"),
      "Brannoc Embervale RP\n");
  EXPECT_NE(read_file(m_app.records() / ".." / "wine" / "user.reg").find("audiowizard"), std::string::npos);

  // Installed now: seeding again only, with no request and no look at the cache.
  fs::remove(m_cache);
  // With the executable present, the missing cache is never noticed, and the hit count stays at
  // one.
  EXPECT_EQ(outcome(ensure(source_for(body))), installed());
  EXPECT_EQ(m_host.hits(m_target), 1u);
  EXPECT_FALSE(fs::exists(m_cache));
}

TEST_F(MumbleInstall, CacheAndDownloadCases) {
  const std::string good = installer(0);
  struct Case {
    std::string name;
    std::optional<std::string> cache;  // bytes of the cached file before the call
    Route route;
    std::string expected;  // the answer, or the start of the failure text
    std::size_t requests;
    std::optional<std::string> cache_after;
  };
  const std::string other = installer(0) + "# another build\n";
  // requests counts only hits made during the case. A valid cache answers without touching the 500
  // route. A cut-short cache fails its digest and is replaced by a fresh download.
  const Case cases[] = {
      {"valid cache", good, Route{.status = 500}, installed(), 0, good},
      {"cut-short cache", good.substr(0, 20), Route{.body = good}, installed(), 1, good},
      {"404", std::nullopt, Route{.status = 404, .body = "gone"},
       "mumble download status: HTTP status client error (404 Not Found) for url (", 1, std::nullopt},
      {"wrong body", std::nullopt, Route{.body = other},
       "mumble installer sha256 mismatch: got " + sha256(other) + " expected " + sha256(good), 1,
       std::nullopt},
      {"body cut short", std::nullopt, Route{.body = good, .send_only = 10}, "mumble download read: ", 1,
       std::nullopt},
      {"declared past the cap", std::nullopt, Route{.body = good, .content_length = std::uint64_t{5} << 30},
       "mumble download read: response body larger than the cap of 512 MiB", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no cache and no install, so every call has to reach the
    // cache-or-download step.
    fs::remove_all(m_cache.parent_path());
    fs::remove_all(m_install_dir);
    if (c.cache) put_cache(*c.cache);
    const std::size_t before = m_host.hits(m_target);
    m_host.set(m_target, c.route);
    const std::string got = outcome(ensure(source_for(good)));
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    EXPECT_EQ(m_host.hits(m_target) - before, c.requests);
    EXPECT_EQ(fs::exists(m_cache) ? std::optional<std::string>(read_file(m_cache)) : std::nullopt,
              c.cache_after);
    // No .part file is left behind after any outcome.
    EXPECT_EQ(partial_files_beside(m_cache), 0);
  }

  // A cache that cannot be read is no reason to download.
  fs::remove_all(m_cache.parent_path());
  // A directory at the cache path makes reading fail, and the call reports that instead of
  // downloading.
  fs::create_directories(m_cache);
  const std::size_t before = m_host.hits(m_target);
  EXPECT_EQ(outcome(ensure(source_for(good))), "read cached installer: Is a directory (os error 21)");
  EXPECT_EQ(m_host.hits(m_target), before);

  // Nothing listening.
  fs::remove_all(m_cache.parent_path());
  // closed_port gives a port with nothing listening, so the request itself fails and the full URL
  // is named.
  const std::string dead = "http://127.0.0.1:" + std::to_string(app_lib::testing::closed_port()) + m_target;
  EXPECT_EQ(outcome(ensure({dead, sha256(good)})),
            "mumble download: error sending request for url (" + dead + ")");
}

TEST_F(MumbleInstall, InstallerOutcomes) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  // A normal exit shows as Some(code) and a death by signal as None. An exit of 0 without the
  // executable has its own message.
  const Case cases[] = {
      {"exit 2", installer(2, false), "installer exited with Some(2)"},
      {"no client afterwards", installer(0, false),
       "installer termin\u00f3 OK pero mumble.exe no apareci\u00f3 en la ruta esperada"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "installer exited with None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_cache.parent_path());
    m_host.set(m_target, Route{.body = c.body});
    EXPECT_EQ(outcome(ensure(source_for(c.body))), c.expected);
    // The verified download stays for the next call.
    EXPECT_EQ(read_file(m_cache), c.body);
  }
  // Exit codes only Windows gives.
  const std::string body = installer(0, false);
  put_cache(body);
  // A runner that starts no process: it checks that the spec carries /S and no console window,
  // then returns an exit code a POSIX shell cannot produce.
  const auto crash =
      [](const platform::process::SpawnSpec& spec) -> platform::Result<platform::process::ExitStatus> {
    EXPECT_EQ(spec.args, std::vector<std::string>{"/S"});
    EXPECT_EQ(spec.window, platform::process::ConsoleWindow::None);
    return platform::process::ExitStatus::exited(-1073741819);
  };
  EXPECT_EQ(outcome(mumble::ensure_installed(m_app.handle(), source_for(body), crash)),
            "installer exited with Some(-1073741819)");
}

TEST_F(MumbleInstall, SeedingFailuresDoNotFailTheCall) {
  ::unsetenv("APPDATA");
  fs::create_directories(m_install_dir / "client");
  std::ofstream(mumble::mumble_exe_path(m_install_dir)) << "";
  ModuleLogCapture log("app_lib::mumble");
  EXPECT_EQ(outcome(ensure(source_for("unused"))), installed());
  EXPECT_EQ(log.count_starting(
                "warning [mumble] seed_all failed on already-installed path (non-fatal): Other(\"APPDATA env "
                "var no seteada \u2014 perfil Windows roto\")"),
            1u);
}

TEST_F(MumbleInstall, ASecondCallWaitsAndFindsTheClientInstalled) {
  // The installer sleeps for a second so the two calls overlap. There is only one download and one
  // installer run, and the other call then finds the client installed.
  const std::string body = installer(0, true, 1);
  m_host.set(m_target, Route{.body = body});
  const auto source = source_for(body);
  auto first = std::async(std::launch::async, [&] { return outcome(ensure(source)); });
  auto second = std::async(std::launch::async, [&] { return outcome(ensure(source)); });
  EXPECT_EQ(first.get(), installed());
  EXPECT_EQ(second.get(), installed());
  EXPECT_EQ(read_file(m_runs), "/S\n");
  EXPECT_EQ(m_host.hits(m_target), 1u);
}
