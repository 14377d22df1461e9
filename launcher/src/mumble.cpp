// Mumble client installation, start, window hider, stop and status.
#include "src/mumble.h"

#include "src/folder_lock.h"
#include "src/hash.h"
#include "src/http.h"
#include "src/mumble_db.h"
#include "src/mumble_settings.h"
#include "src/partial_file.h"

#include "common/log.h"
#include "deployment.h"
#include "platform/file.h"
#include "platform/known_folders.h"

#include <boost/nowide/utf/utf.hpp>

#include <condition_variable>
#include <span>
#include <system_error>
#include <thread>

namespace app_lib::mumble {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
  return common::log::get("app_lib::mumble");
}

// Builds an Other error from the step prefix followed by the detail, e.g. fail("run installer: ",
// "not found") gives "run installer: not found"; the prefix is taken by value so it can be
// appended to and moved.
error::Other fail(std::string step, std::string_view detail) {
  step += detail;
  return error::Other{std::move(step)};
}

// The system's text inside an Io failure ("Is a directory (os error 21)"), else the display text.
std::string io_text(const LauncherError& e) {
  if (const auto* io = std::get_if<error::Io>(&e.variant())) return io->error.text();
  return e.display();
}

// Only the owner may run it (the Linux stand-in of a Windows executable needs the mode bit).
void make_executable(const fs::path& path) {
  std::error_code ec;
  // With perm_options::replace the mode becomes exactly rwx for the owner, with group and other
  // bits cleared; the error_code overload never throws, and a failure is ignored so the caller
  // still returns the path.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
}

std::string exit_text(const platform::process::ExitStatus& status) {
  // A present code of 2 renders as "Some(2)" and an absent code as "None"; the text follows
  // "installer exited with " in ensure_installed.
  const std::optional<int> code = status.code();
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// The download streamed into a partial sibling of the cache file, created once the reply's
// status is known.
class InstallerSink final : public http::Sink {
 public:
  // Only the path is stored; no file exists until the HTTP client calls open.
  explicit InstallerSink(fs::path cache) : m_cache(std::move(cache)) {}

  // The announced length is unused; a failure to create the partial file is returned to the HTTP
  // client, which ends the download with that error.
  Result<void> open(std::optional<std::uint64_t>) override {
    // Written once and then run: flushed before it replaces the cache.
    auto part = partial_file::PartialFile::create(m_cache, {.flush = partial_file::Flush::BeforeReplace});
    if (!part) return part.error();
    // Kept in the optional so that write and part() reach the same partial file afterwards.
    m_part.emplace(std::move(*part));
    return {};
  }
  Result<void> write(std::span<const char> chunk) override {
    // Returns the logger registered under "app_lib::mumble"; spawn_impl, run_window_hider and
    // kill_impl fetch the same name directly, so every message of this file goes to one channel.
    if (auto written = m_part->write(chunk); !written) return written.error();
    return {};
  }

  // After a successful download, which has opened the sink.
  [[nodiscard]] partial_file::PartialFile& part() { return *m_part; }

 private:
  fs::path m_cache;
  std::optional<partial_file::PartialFile> m_part;  // dropped unless committed: removes the file
};

// Names the failing step: an Io error means the local write failed, an Http error is grouped by
// its kind into status, read or general prefixes (a TooLarge failure reads "mumble download read:
// <text>"), and any other error keeps its display text.
std::string download_error_text(const LauncherError& e) {
  if (const auto* io = std::get_if<error::Io>(&e.variant())) return "write installer: " + io->error.text();
  const auto* http = std::get_if<error::Http>(&e.variant());
  if (http == nullptr) return "mumble download: " + e.display();
  switch (http->error.kind()) {
    case error::HttpError::Kind::Status:
      return "mumble download status: " + http->error.text();
    case error::HttpError::Kind::Body:
    case error::HttpError::Kind::Timeout:
    case error::HttpError::Kind::TooLarge:
      return "mumble download read: " + http->error.text();
    case error::HttpError::Kind::Builder:
    case error::HttpError::Kind::Request:
    case error::HttpError::Kind::Redirect:
    case error::HttpError::Kind::Decode:
      return "mumble download: " + http->error.text();
  }
  // Reached only for a kind value outside the listed enumerators; it keeps every path of the
  // function returning a text.
  return "mumble download: " + http->error.text();
}

// One GET into `cache`, which only a body with the expected digest reaches.
Result<void> fetch_installer(const InstallerSource& source, const fs::path& cache) {
  auto client = http::Client::create(
      {.max_body = common::curl::package_cap_bytes, .https_only = source.url.starts_with("https://")});
  if (!client) return fail("mumble download: ", client.error().text());
  InstallerSink sink(cache);
  // download drives sink.open and sink.write; when it fails, a partial file the sink holds is
  // dropped with the sink on return.
  auto done = client->download(source.url, sink);
  if (!done) return error::Other{download_error_text(done.error())};
  // size is nullopt, so no length is checked; the digest of the written bytes must equal
  // source.sha256 before the cache is replaced.
  auto placed = sink.part().commit({.name = source.url, .size = std::nullopt, .sha256 = source.sha256});
  if (placed) return {};
  // Held in a local so the pointer taken from its variant below stays valid.
  const LauncherError failure = placed.error();  // error() gives a copy
  // A hash mismatch reports both digests; any other commit failure is reported as a write failure
  // with the system's text.
  if (const auto* mismatch = std::get_if<error::HashMismatch>(&failure.variant())) {
    return error::Other{"mumble installer sha256 mismatch: got " + mismatch->actual + " expected " +
                        source.sha256};
  }
  return fail("write installer: ", io_text(failure));
}

void seed(std::string_view warning) {
  // A failure is only logged at warn level as the caller's prefix followed by the error's debug
  // text; this is what keeps seeding non-fatal in ensure_installed.
  auto seeded = mumble_db::seed_all();
  if (!seeded) logger()->warn("{}{}", warning, seeded.error().debug());
}

std::optional<std::string> install_dir_text() {
  // Absent only when the program-files lookup fails; otherwise the folder as UTF-8, whether or not
  // the client is in it.
  auto dir = default_install_dir();
  if (!dir) return std::nullopt;
  return platform::known_folders::path_to_utf8(*dir);
}

// Call with the state's lock held; the hider never takes it, so the join cannot deadlock.
void stop_hider(VoiceMumbleState& state) {
  // A hider never started, or already joined, is skipped; request_stop wakes the hider's
  // interruptible wait at once, so the join does not sit out the rest of an interval.
  if (!state.hider.joinable()) return;
  state.hider.request_stop();
  state.hider.join();
}

}  // namespace

common::json::Ordered to_json(const MumbleStatus& status) {
  // Keys are written in field order; an absent install_path becomes JSON null.
  common::json::Ordered out = common::json::Ordered::object();
  out["installed"] = status.installed;
  out["running"] = status.running;
  out["install_path"] = common::json::or_null(status.install_path);
  return out;
}

platform::Result<fs::path> default_install_dir() {
  auto program_files = platform::known_folders::program_files();
  if (!program_files) return program_files.error();
  // Only the known-folder lookup can fail; the joined path is not checked to exist.
  return *program_files / "Mumble";
}

fs::path mumble_exe_path(const fs::path& dir) {
  return dir / "client" / "mumble.exe";
}

bool is_installed() {
  auto dir = default_install_dir();
  if (!dir) return false;
  std::error_code ec;
  // The non-throwing status overload is used, so a query error and a missing file both read as not
  // installed; a directory at that path would still count.
  const fs::file_status st = fs::status(mumble_exe_path(*dir), ec);
  return !ec && fs::exists(st);
}

std::string sanitize_username(std::string_view name) {
  using utf8 = boost::nowide::utf::utf_traits<char>;
  std::string out;
  std::size_t kept = 0;
  // kept counts decoded characters, not bytes, and each one yields a single output byte, so the
  // result is at most 32 bytes; e.g. "Ana María" becomes "Ana_Mar_a".
  for (auto it = name.begin(); it != name.end() && kept < 32; ++kept) {
    const auto start = it;
    const auto c = utf8::decode(it, name.end());
    // decode can leave the iterator in place on a bad lead byte; stepping by one guarantees
    // progress so the loop ends.
    if (it == start) ++it;  // an invalid byte counts as one character
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Only ASCII code points pass the test, so the narrowing cast is exact; an invalid decode
    // result falls outside those ranges and becomes '_'.
    out += plain ? static_cast<char>(c) : '_';
  }
  return out;
}

Result<MumbleStatus> spawn_impl(const shell::AppHandle& app, const std::string& username) {
  const auto log = common::log::get("app_lib::mumble");
  auto dir = default_install_dir();
  if (!dir) return error::Other{"mumble.exe no encontrado: " + dir.error().text()};
  const fs::path exe = mumble_exe_path(*dir);
  // is_installed resolves the folder again; exe above is computed only to name it in the message.
  if (!is_installed()) {
    return error::Other{"mumble.exe no encontrado en " + platform::known_folders::path_to_utf8(exe) +
                        " — correr setup_voice primero"};
  }
  // The same sanitised name goes into the settings and the URL, so no '@', ':' or '/' from the
  // user can alter the URL's structure.
  const std::string name = sanitize_username(username);
  if (auto seeded = mumble_settings::seed_settings_json(name); !seeded) {
    log->warn("[mumble] seed settings.json failed (non-fatal): {}", seeded.error().debug());
  }
  const std::string url = "mumble://" + name + "@" + std::string(deployment::voice_server_host) + ":" +
                          std::to_string(deployment::voice_server_port) + "/Root";
  auto& state = app.state<VoiceMumbleState>();
  // Held to the end of the function, so a concurrent kill_impl or refuse_new_clients waits until
  // the new child and hider are stored.
  std::lock_guard lock(state.mutex);
  // Once refuse_new_clients has set the flag, no further client is started.
  if (state.shutting_down) return error::Other{"spawn mumble: the launcher is shutting down"};
  log->info("[mumble] spawning client with url={}", url);
  auto child = platform::process::spawn(
      {.program = exe, .args = {url}, .window = platform::process::ConsoleWindow::None});
  // The spawn happens before state is touched, so a failed spawn leaves the previous client and
  // hider as they were.
  if (!child) return error::Other{"spawn mumble: " + child.error().text()};

  // The previous hider is stopped and joined first, then the previous client is killed and reaped;
  // kill and wait results are ignored because that process may already have exited.
  stop_hider(state);
  if (state.child) {
    (void)state.child->kill();
    (void)state.child->wait();
  }
  state.child = std::move(*child);
  try {
    // jthread passes its own stop_token to the lambda; 60 attempts at 200 ms give the 12 s named
    // in the hider's final warning.
    state.hider = std::jthread([](std::stop_token stop) {
      run_window_hider(WindowOps{}, std::chrono::milliseconds(200), 60, stop);
    });
  } catch (const std::system_error& e) {
    // The client runs and is held; only its window stays visible.
    log->warn("[mumble] window hider not started: {}", e.what());
  }
  // install_path is resolved again here and is absent if that lookup fails now.
  return MumbleStatus{.installed = true, .running = true, .install_path = install_dir_text()};
}

void refuse_new_clients(const shell::AppHandle& app) {
  auto& state = app.state<VoiceMumbleState>();
  std::lock_guard lock(state.mutex);
  // Taking the same mutex as spawn_impl means a spawn in progress finishes first and every later
  // one is refused.
  state.shutting_down = true;
}

bool try_hide_mumble_window(const WindowOps& ops) {
  // A window that is found but already hidden still returns true, which ends the hider's loop.
  auto window = ops.find("Mumble");
  if (!window) return false;
  if (ops.is_visible(*window)) ops.hide(*window);
  return true;
}

void run_window_hider(const WindowOps& ops, std::chrono::milliseconds interval, int attempts,
                      std::stop_token stop) {
  const auto log = common::log::get("app_lib::mumble");
  // The local mutex and condition variable only make an interruptible sleep; nothing else notifies
  // them, so a wait ends only on stop or after the interval.
  std::mutex mutex;
  std::condition_variable_any wake;
  for (int i = 0; i < attempts; ++i) {
    {
      std::unique_lock lock(mutex);
      // wait_for with a stop token returns the predicate's value: true when a stop was requested
      // before or during the wait, which ends the hider without another attempt, false after the
      // full interval.
      if (wake.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); })) return;
    }
    // The sleep precedes every attempt, so the first try comes one interval after the hider
    // starts.
    if (try_hide_mumble_window(ops)) {
      log->info("[mumble] window hidden");
      return;
    }
  }
  // The duration in this text is fixed and is not derived from interval and attempts.
  log->warn("[mumble] window not found within 12s, leaving visible");
}

MumbleStatus kill_impl(const shell::AppHandle& app) {
  auto& state = app.state<VoiceMumbleState>();
  std::lock_guard lock(state.mutex);
  // As in spawn_impl, the hider is stopped under the lock before the client it watches is killed.
  stop_hider(state);
  if (state.child) {
    (void)state.child->kill();
    (void)state.child->wait();
    // Resetting after the wait drops the handle, so a later kill_impl skips this branch.
    state.child.reset();
    common::log::get("app_lib::mumble")->info("[mumble] killed by launcher");
  }
  (void)platform::process::run_system_tool("taskkill", {"/F", "/IM", "mumble.exe"});
  // installed is queried afresh, and running is false regardless of what taskkill reported.
  return MumbleStatus{.installed = is_installed(), .running = false, .install_path = install_dir_text()};
}

InstallerSource deployed_installer() {
  // Fields in declaration order: url, then sha256.
  return {std::string(deployment::mumble_installer_url), std::string(deployment::mumble_installer_sha256)};
}

Result<fs::path> download_installer(const shell::AppHandle& app, const InstallerSource& source) {
  const fs::path dir = app.paths().local_data_dir / "prereqs";
  const fs::path cache = dir / installer_file_name;
  std::error_code ec;
  fs::create_directories(dir, ec);  // a folder that cannot be made shows in the write below
  // The redistributable's cache shares the folder.
  const auto lock_of_cache = folder_lock::of(dir);
  // The folder lock serialises every download into prereqs; remove_abandoned runs under it so it
  // cannot delete a partial file another holder is still writing.
  std::lock_guard lock(*lock_of_cache);
  partial_file::remove_abandoned(dir);

  // A status error reads as no cached file and the download proceeds.
  if (fs::exists(fs::status(cache, ec))) {
    auto cached = hash::sha256_file(cache);
    if (!cached) return fail("read cached installer: ", io_text(cached.error()));
    // Plain string equality, so source.sha256 must use the same letter case as hash::sha256_file
    // returns.
    if (*cached == source.sha256) {
      logger()->info("[mumble] using cached installer");
      make_executable(cache);
      return cache;
    }
    logger()->warn("[mumble] cached installer hash mismatch, redownloading");
    // A failed removal is ignored; a successful commit replaces the cache file anyway.
    fs::remove(cache, ec);
  }

  logger()->info("[mumble] downloading {}", source.url);
  // fetch_installer already returns Other messages naming the step, passed up unchanged.
  auto fetched = fetch_installer(source, cache);
  if (!fetched) return fetched.error();
  make_executable(cache);
  logger()->info("[mumble] installer cached at {}", platform::known_folders::path_to_utf8(cache));
  return cache;
}

Result<MumbleStatus> ensure_installed(const shell::AppHandle& app, const InstallerSource& source,
                                      const platform::process::Runner& run) {
  // install_mutex is separate from the client mutex, so starting, stopping and status are not held
  // up by a long installation.
  std::lock_guard lock(app.state<VoiceMumbleState>().install_mutex);
  // install_path depends only on the folder lookup, so one answer serves both the
  // already-installed and the newly installed paths.
  const MumbleStatus installed{.installed = true, .running = false, .install_path = install_dir_text()};
  if (is_installed()) {
    seed("[mumble] seed_all failed on already-installed path (non-fatal): ");
    return installed;
  }
  logger()->info("[mumble] not installed, starting silent install flow");
  auto installer = download_installer(app, source);
  if (!installer) return installer.error();
  auto status =
      run({.program = *installer, .args = {"/S"}, .window = platform::process::ConsoleWindow::None});
  if (!status) return fail("run installer: ", status.error().text());
  // A process that ran but did not succeed gives e.g. "installer exited with Some(2)".
  if (!status->success()) return fail("installer exited with ", exit_text(*status));
  // Checked again because a successful exit alone does not show that the executable landed at
  // mumble_exe_path.
  if (!is_installed()) {
    return error::Other{"installer termin\u00f3 OK pero mumble.exe no apareci\u00f3 en la ruta esperada"};
  }
  logger()->info("[mumble] install complete, seeding sqlite + registry");
  seed("[mumble] seed_all failed (non-fatal): ");
  return installed;
}

MumbleStatus status_impl() {
  const bool installed = is_installed();
  return MumbleStatus{.installed = installed,
                      .running = false,
                      .install_path = installed ? install_dir_text() : std::nullopt};
}

shell::Outcome start_mumble_command(const shell::AppHandle& app, const CommandArgs& args) {
  // A missing or non-string username is refused before any client state is touched.
  auto username = args.required("username", common::json::read_string);
  if (!username) return refuse(username.error());
  return answer(spawn_impl(app, *username));
}

shell::Outcome ensure_mumble_installed_command(const shell::AppHandle& app, const CommandArgs&) {
  // The deployed source and the real process runner; ensure_installed's parameters are where tests
  // put their own.
  return answer(ensure_installed(app, deployed_installer(), platform::process::run_and_wait));
}

shell::Outcome stop_mumble_command(const shell::AppHandle& app, const CommandArgs&) {
  return answer(kill_impl(app));
}

shell::Outcome mumble_status_command(const shell::AppHandle&, const CommandArgs&) {
  return answer(status_impl());
}

}  // namespace app_lib::mumble
