// CPU use of a real bridge that is connected to murmurd and hears one talker (another real
// bridge with a tone in its microphone), over 30 seconds, on a private PulseAudio daemon, and in
// the same window that of the floor: the audio layer alone recording and playing silence with
// the bridge's streams on the same daemon. Prints the shares of one core and the listener's ratio
// to the floor; the goal is at most 1.5.
#include "e2e_support.h"
#include "voice_peers.h"

#include "platform/testing/pulse_fixture.h"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// User plus system time of `pid` in seconds, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The floor program, running once it has printed that its streams started.
std::unique_ptr<e2e::Child> start_floor(const e2e::TempDir& dir,
                                        const platform::testing::PulseFixture& pulse) {
  auto floor = std::make_unique<e2e::Child>(std::vector<std::string>{IDLE_FLOOR_BINARY}, pulse.env(),
                                            dir.path() / "floor.out", dir.path() / "floor.err");
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (e2e::read_file(dir.path() / "floor.out").find("streams started") == std::string::npos) {
    if (!floor->running() || std::chrono::steady_clock::now() > until) return nullptr;
    std::this_thread::sleep_for(10ms);
  }
  return floor;
}

e2e::Bridge bridge(const std::string& user, std::uint16_t port,
                   const platform::testing::PulseFixture& pulse) {
  return e2e::Bridge({.args = voice_peers::voice_args(port, user), .env = pulse.env()});
}

// One request on a connection of its own.
void post(const e2e::Bridge& bridge, std::string_view path, const std::string& body) {
  e2e::HttpClient http(bridge.port());
  http.post_json(path, body);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 30.0;
  platform::testing::PulseFixture pulse({{"mic"}, {"spk"}});
  pulse.set_default_source("mic.monitor");
  pulse.set_default_sink("spk");
  voice_peers::Murmur murmur;
  murmur.start();
  auto talker = bridge("talker", murmur.port(), pulse);
  auto listener = bridge("listener", murmur.port(), pulse);
  for (auto* b : {&talker, &listener}) {
    if (!b->wait_for_log("mic capture task started", 15s)) {
      fmt::print(stderr, "bridge did not connect:\n{}\n", b->log());
      return 1;
    }
  }
  const e2e::TempDir floor_dir("embervale-idle-floor");
  const auto floor = start_floor(floor_dir, pulse);
  if (!floor) {
    fmt::print(stderr, "the floor did not start:\n{}\n", e2e::read_file(floor_dir.path() / "floor.err"));
    return 1;
  }
  pulse.play_tone("mic", 440, seconds + 10);
  post(talker, "/pos", R"({"x": 100, "y": 0, "z": 0, "yaw": 0})");
  post(talker, "/audio/settings", R"({"mute_input": false})");
  post(listener, "/pos", R"({"x": 0, "y": 0, "z": 0, "yaw": 0})");
  std::this_thread::sleep_for(2s);

  const double listener_before = cpu_seconds(listener.pid());
  const double talker_before = cpu_seconds(talker.pid());
  const double floor_before = cpu_seconds(floor->pid());
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double listener_used = cpu_seconds(listener.pid()) - listener_before;
  const double talker_used = cpu_seconds(talker.pid()) - talker_before;
  const double floor_used = cpu_seconds(floor->pid()) - floor_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("listening bridge, connected, one talker: {:.2f} % of one core over {:.0f} s\n",
             100.0 * listener_used / wall, wall);
  fmt::print("talking bridge (capture, encode, send; playing silence): {:.2f} % of one core\n",
             100.0 * talker_used / wall);
  fmt::print(
      "floor (audio layer alone, recording and playing silence): {:.2f} % of one core, ratio {:.2f} "
      "(listener / floor, goal at most 1.5)\n",
      100.0 * floor_used / wall, floor_used > 0.0 ? listener_used / floor_used : 0.0);
  e2e::HttpClient diag(listener.port());
  fmt::print("listener's /audio/diag: {}\n", diag.request(e2e::http::verb::get, "/audio/diag").body());
  return 0;
}
