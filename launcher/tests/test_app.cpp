// The windowless test application and its fake programs.
#include "test_app.h"

#include "src/lib.h"
#include "src/voice.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace app_lib::testing {

namespace fs = std::filesystem;

std::vector<std::string> read_argv(const fs::path& p) {
  std::vector<std::string> out;
  const std::string text = read_file(p);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool process_exists(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
  if (const char* old = std::getenv(name); old != nullptr) m_old = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (m_old) {
    ::setenv(m_name.c_str(), m_old->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

TestApp::TestApp() : m_core(std::make_shared<shell::AppCore>()), m_handle(m_core) {
  fs::create_directories(records());
  fs::create_directories(resource_dir());
  const fs::path bin = m_root.path() / "bin";
  // A stand-in for the system's taskkill: records its arguments, ends every process of nobody.
  write_script(bin / "taskkill", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> " +
                                         (records() / "taskkill.log").string() + "\necho >> " +
                                         (records() / "taskkill.log").string() + "\nexit 128");
  const char* old_path = std::getenv("PATH");
  m_path.emplace("PATH", bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin"));
  m_wine_prefix.emplace("WINEPREFIX", (m_root.path() / "wine").string());

  configure(m_builder);
  m_core->state = m_builder.take_state();
  m_core->paths = shell::Paths{.resource_dir = resource_dir(), .local_data_dir = local_data_dir()};
}

TestApp::~TestApp() {
  m_core->tasks.join();
  (void)voice::stop_bridge_impl(m_handle);
}

void TestApp::install_fake_bridge(BridgeMode mode) {
  const std::string record = (records() / "bridge").string();
  write_script(resource_dir() / "binaries" / "embervale-mumble-bridge.exe",
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + record + ".tmp.$$\n" +  //
                       "mv " + record + ".tmp.$$ " + record + ".$$\n" +                           //
                       "echo \"out $$\"\necho \"err $$\" >&2\n" +                                 //
                       (mode == BridgeMode::Waits ? "exec sleep 300" : "exit 0"));
}

fs::path TestApp::bridge_argv(std::uint32_t pid) const {
  return records() / ("bridge." + std::to_string(pid));
}

std::vector<std::vector<std::string>> TestApp::taskkill_runs() const {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(read_file(records() / "taskkill.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> argv;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\0') continue;
      argv.push_back(line.substr(start, i - start));
      start = i + 1;
    }
    runs.push_back(std::move(argv));
  }
  return runs;
}

CallResult TestApp::call(std::string_view name, shell::Payload payload) {
  struct Sink {
    std::promise<shell::Outcome> promise;
    std::atomic<int> answers = 0;
  };
  auto sink = std::make_shared<Sink>();
  auto answered = sink->promise.get_future();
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
