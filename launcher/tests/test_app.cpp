// The windowless test application and its fake programs.
#include "test_app.h"

#include "src/startup.h"
#include "src/voice.h"

#include "common/log.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace app_lib::testing {

namespace fs = std::filesystem;

namespace {

// Cuts the text at each NUL and keeps only the pieces a NUL ends, so a trailing piece without one
// is dropped: "a\0b\0" gives {"a", "b"}, "a\0b" gives {"a"}, text with no NUL gives nothing, and
// "\0\0" gives two empty strings.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    out.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::string path_with_first(const fs::path& bin) {
  const char* old_path = std::getenv("PATH");
  // The fakes in bin are found before system programs of the same name. When PATH is unset, the
  // default "/usr/bin:/bin" still lets the fake scripts find ordinary tools.
  return bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin");
}

}  // namespace

std::vector<std::string> read_argv(const fs::path& p) {
  // The fakes write each argument followed by a NUL, so every argument, even an empty one, comes
  // back as one element.
  return split_nul(read_file(p));
}

bool wait_for_file(const fs::path& p) {
  // 1000 polls 10 ms apart give about 10 s; returns as soon as the file exists.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool process_exists(std::uint32_t pid) {
  // Signal 0 only checks the pid. EPERM means a process exists but may not be signalled, so it
  // still counts as existing.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
  // The old value is kept only when the variable was set, so the destructor can tell a restore
  // from an unset.
  if (const char* old = std::getenv(name); old != nullptr) m_old = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const char* name, std::nullopt_t) : m_name(name) {
  if (const char* old = std::getenv(name); old != nullptr) m_old = old;
  ::unsetenv(name);
}

// Restores the value seen at construction, or unsets the variable if it had none.
ScopedEnv::~ScopedEnv() {
  if (m_old) {
    ::setenv(m_name.c_str(), m_old->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

FakePrograms::FakePrograms(fs::path records) : m_records(std::move(records)) {
  fs::create_directories(m_records);
}

void FakePrograms::install_taskkill(const fs::path& bin_dir) const {
  const std::string log = (m_records / "taskkill.log").string();
  // Each run appends its arguments, each followed by a NUL, then a newline that closes the run's
  // line for taskkill_runs(). It exits 128 and ends no process.
  write_script(bin_dir / "taskkill", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> " + log +
                                         "\necho >> " + log + "\nexit 128");
}

void FakePrograms::install_bridge(const fs::path& resource_dir, BridgeMode mode) const {
  const std::string dir = m_records.string();
  // The argv goes to a dot-named file first and is renamed into place, so a reader that sees
  // bridge.<pid> sees the whole argv. $$ is the shell's pid, and "exec sleep" keeps that pid, so
  // kill_bridges() can reach the waiting bridge.
  write_script(resource_dir / "binaries" / "embervale-mumble-bridge.exe",
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + dir + "/.bridge.$$\n" +  //
                   "mv " + dir + "/.bridge.$$ " + dir + "/bridge.$$\n" +                       //
                   "echo \"out $$\"\necho \"err $$\" >&2\n" +                                  //
                   (mode == BridgeMode::Waits ? "exec sleep 300" : "exit 0"));
}

fs::path FakePrograms::bridge_argv(std::uint32_t pid) const {
  return m_records / ("bridge." + std::to_string(pid));
}

std::vector<std::uint32_t> FakePrograms::bridge_pids() const {
  std::vector<std::uint32_t> pids;
  for (const auto& entry : fs::directory_iterator(m_records)) {
    const std::string name = entry.path().filename().string();
    // The pid is parsed from after the 7 characters of "bridge."; unfinished ".bridge.<pid>" files
    // do not match the prefix. The order follows the directory iteration.
    if (name.starts_with("bridge.")) pids.push_back(static_cast<std::uint32_t>(std::stoul(name.substr(7))));
  }
  return pids;
}

std::vector<std::vector<std::string>> FakePrograms::taskkill_runs() const {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(read_file(m_records / "taskkill.log"));
  std::string line;
  while (std::getline(lines, line)) runs.push_back(split_nul(line));
  return runs;
}

void FakePrograms::kill_bridges() const {
  for (const auto pid : bridge_pids()) {
    // Only pids still alive are killed, so bridges that already exited are skipped.
    if (process_exists(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

InstalledCopy::InstalledCopy(const fs::path& program, std::string_view prefix)
    : m_root(prefix), m_fakes(m_root.path() / "records") {
  const fs::path app = m_root.path() / "app";
  fs::create_directories(app);
  // A copy, not a link: the resource folder is the folder of the real executable file.
  m_program = app / program.filename();
  // The copy's own folder is the resource folder, so the fake bridge goes into app/binaries next
  // to it.
  fs::copy_file(program, m_program);
  m_fakes.install_bridge(app);
  m_fakes.install_taskkill(m_root.path() / "bin");
  // Each variable is held by a ScopedEnv in m_env, which is destroyed before m_fakes and m_root,
  // so the environment is restored before the folder goes. The destructor body kills the bridges
  // before any of that.
  set_env("PATH", path_with_first(m_root.path() / "bin"));
  set_env("HOME", (m_root.path() / "home").string());
  set_env("XDG_DATA_HOME", data_home().string());
  set_env("WINEPREFIX", (m_root.path() / "wine").string());
  set_env("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  set_env("LIBGL_ALWAYS_SOFTWARE", "1");
  set_env("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
}

InstalledCopy::~InstalledCopy() {
  m_fakes.kill_bridges();
}

platform::process::Child InstalledCopy::start() const {
  auto log = platform::file::open_for_append(stderr_log());
  // Failures to open the log or to spawn throw, carrying the path and the platform's error text.
  if (!log) throw std::runtime_error("open " + stderr_log().string() + ": " + log.error().text());
  auto child =
      platform::process::spawn({.program = m_program, .stderr_to = platform::process::ToFile{&*log}});
  if (!child) throw std::runtime_error("spawn " + m_program.string() + ": " + child.error().text());
  return std::move(*child);
}

std::optional<platform::process::ExitStatus> InstalledCopy::wait_for_exit(platform::process::Child& child,
                                                                          std::chrono::seconds limit) {
  // Polls every 50 ms. Only a successful try_wait that reports an exit returns a status; an error
  // keeps polling until the limit. After the limit the child is killed and reaped, and nullopt is
  // returned.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto status = child.try_wait();
    if (status && *status) return **status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)child.kill();
  (void)child.wait();
  return std::nullopt;
}

TestApp::TestApp()
    : m_fakes(m_root.path() / "records"), m_core(std::make_shared<shell::AppCore>()), m_handle(m_core) {
  fs::create_directories(resource_dir());
  m_fakes.install_taskkill(bin_dir());

  m_path.emplace("PATH", path_with_first(bin_dir()));
  m_wine_prefix.emplace("WINEPREFIX", wine_prefix().string());
  m_appdata.emplace("APPDATA", appdata().string());

  // configure() registers into m_builder, and its state moves into the core. The executable path
  // lies inside resource_dir(), the folder the fake bridge is installed into.
  configure(m_builder);
  m_core->state = m_builder.take_state();
  m_core->paths = shell::Paths{.executable = resource_dir() / "brannoc-embervale-launcher",
                               .resource_dir = resource_dir(),
                               .local_data_dir = local_data_dir()};
}

TestApp::~TestApp() {
  // Tasks are joined first, so a bridge one of them started is running or recorded before
  // stop_bridge_impl runs; its result is ignored.
  m_core->tasks.join();
  (void)voice::stop_bridge_impl(m_handle);
}

std::future<shell::Outcome> TestApp::start(std::string_view name, std::string args_json) {
  // The promise and the flag are shared with the Reply, so a late answer finds them alive. The
  // flag lets only the first answer set the promise, since a second set_value would throw.
  auto promise = std::make_shared<std::promise<shell::Outcome>>();
  auto answered = promise->get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  shell::Reply reply([promise, once](shell::Outcome outcome) {
    if (!once->exchange(true)) promise->set_value(std::move(outcome));
  });
  shell::Payload payload{shell::JsonArgs{std::move(args_json)}};
  EXPECT_TRUE(m_builder.command_handler()(m_handle, name, payload, reply)) << name;
  return answered;
}

CallResult TestApp::call(std::string_view name, shell::Payload payload) {
  struct Sink {
    std::promise<shell::Outcome> promise;
    std::atomic<int> answers = 0;
  };
  auto sink = std::make_shared<Sink>();
  auto answered = sink->promise.get_future();
  // Every answer is counted, but only the first fills the promise. After 30 s without an answer
  // the outcome stays empty and describe() reports "unanswered". An answer arriving after the
  // count is read is not included.
  shell::Reply reply([sink](shell::Outcome outcome) {
    if (sink->answers.fetch_add(1) == 0) sink->promise.set_value(std::move(outcome));
  });
  CallResult result;
  result.handled = m_builder.command_handler()(m_handle, name, payload, reply);
  if (!result.handled) {
    EXPECT_FALSE(reply.is_answered()) << "a name that is not ours must leave the reply to the shell";
    return result;
  }
  if (answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    result.outcome = answered.get();
  }
  result.answers = sink->answers.load();
  return result;
}

// Turns an outcome into "resolved <json>", "rejected <text>" or "unanswered", so a failed
// EXPECT_EQ prints what actually came back.
std::string describe(const std::optional<shell::Outcome>& outcome) {
  if (!outcome) return "unanswered";
  if (const auto* ok = std::get_if<shell::Resolved>(&*outcome)) return resolved(ok->json);
  return rejected(std::get<shell::Rejected>(*outcome).text);
}

std::string resolved(std::string_view json) {
  return "resolved " + std::string(json);
}
std::string rejected(std::string_view text) {
  return "rejected " + std::string(text);
}

}  // namespace app_lib::testing
