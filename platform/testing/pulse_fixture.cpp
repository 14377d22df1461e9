// The private PulseAudio daemon of the tests and its tools (pactl, sox, paplay, parec).
#include "platform/testing/pulse_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;
using namespace std::chrono_literals;

// Every fixture failure throws, so a tool that process::find_program cannot locate becomes an
// exception that names the tool and gives the lookup's text.
fs::path program(std::string_view name) {
  auto found = proc::find_program(name);
  if (!found) throw std::runtime_error(std::string(name) + " not found: " + found.error().text());
  return *found;
}

// Returns the spawned Child moved out of the result. A failed spawn throws with the program's
// path, so callers never hold an empty child.
proc::Child start(const proc::SpawnSpec& spec) {
  auto child = proc::spawn(spec);
  if (!child) throw std::runtime_error("cannot start " + spec.program.string() + ": " + child.error().text());
  return std::move(*child);
}

// Both results are discarded, so stopping never throws, not even from a destructor. The wait after
// the kill lets the child's end be collected.
void stop(proc::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

// std::to_string prints six decimals, so 440 becomes "440.000000". The same value always gives the
// same text, which keeps play_tone's file names stable for a given tone.
std::string number(double value) {
  return std::to_string(value);
}

}  // namespace

// m_socket is built from m_dir's path, which needs m_dir to be declared before m_socket in the
// class, as it is.
PulseFixture::PulseFixture(const std::vector<NullSink>& sinks)
    : m_socket((m_dir.path() / "native").string()) {
  // variables() points XDG_RUNTIME_DIR and HOME at these folders, and the daemon.conf below is
  // written under that HOME.
  fs::create_directories(m_dir.path() / "runtime");
  fs::create_directories(m_dir.path() / "home" / ".config" / "pulse");
  // An idle sink would otherwise switch to the alternate rate (48000 Hz) for a 48 kHz stream, so
  // a 44.1 kHz sink would not stay one.
  std::ofstream(m_dir.path() / "home" / ".config" / "pulse" / "daemon.conf")
      << "alternate-sample-rate = 44100\n";
  // Every module argument here and in the loop goes on the command line, so the daemon's devices
  // are exactly the native socket plus the requested null sinks.
  std::vector<std::string> args = {"-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--disable-shm=yes",
                                   "--realtime=no",
                                   "--no-cpu-limit=yes",
                                   "--log-target=stderr",
                                   "-L",
                                   "module-native-protocol-unix socket=" + m_socket};
  // Sinks are loaded in vector order. For example, {"spk", 44100, 2} adds "-L" and
  // "module-null-sink sink_name=spk rate=44100 channels=2", and a sink without rate or channels
  // gets neither key.
  for (const NullSink& sink : sinks) {
    std::string module = "module-null-sink sink_name=" + sink.name;
    if (sink.rate) module += " rate=" + std::to_string(*sink.rate);
    if (sink.channels) module += " channels=" + std::to_string(*sink.channels);
    args.insert(args.end(), {"-L", module});
  }
  // stdout and stderr share one appended log, which is read back into the exception if startup
  // fails.
  const fs::path log_path = m_dir.path() / "pulseaudio.log";
  auto log = platform::file::open_for_append(log_path);
  if (!log) throw std::runtime_error("cannot open " + log_path.string() + ": " + log.error().text());
  m_daemon = start({.program = program("pulseaudio"),
                    .args = std::move(args),
                    .stdout_to = proc::ToFile{&*log},
                    .stderr_to = proc::ToFile{&*log},
                    .environment = variables()});

  const fs::path pactl_program = program("pactl");
  // Polls `pactl info` about every 50 ms. Returning at 505 is the only way out of the loop that
  // does not throw.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto info = proc::run_and_wait({.program = pactl_program,
                                    .args = {"info"},
                                    .stdout_to = proc::Discard{},
                                    .stderr_to = proc::Discard{},
                                    .environment = variables()});
    if (info && info->success()) return;
    auto ended = m_daemon->try_wait();
    // This gives up once the deadline has passed, when try_wait itself fails, or when it reports
    // that the daemon has already ended.
    if (std::chrono::steady_clock::now() > deadline || !ended || ended->has_value()) {
      // A constructor that throws runs no destructor, so the daemon started above must be stopped
      // here by hand.
      stop(*m_daemon);
      throw std::runtime_error("pulseaudio did not come up:\n" + common::testing::read_file(log_path));
    }
    std::this_thread::sleep_for(50ms);
  }
}

PulseFixture::~PulseFixture() {
  // The players are stopped before the daemon they are connected to.
  for (proc::Child& player : m_players) stop(player);
  if (m_daemon) stop(*m_daemon);
}

// These three variables are the single source for env() and use_in_process(), so a child process
// and this process reach the same daemon.
std::vector<std::pair<std::string, std::string>> PulseFixture::variables() const {
  return {{"PULSE_SERVER", "unix:" + m_socket},
          {"XDG_RUNTIME_DIR", (m_dir.path() / "runtime").string()},
          {"HOME", (m_dir.path() / "home").string()}};
}

std::vector<std::string> PulseFixture::env() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : variables()) out.push_back(name + "=" + value);
  return out;
}

void PulseFixture::use_in_process() const {
  // The last argument, 1, overwrites any value the test process already had.
  for (const auto& [name, value] : variables()) ::setenv(name.c_str(), value.c_str(), 1);
}

void PulseFixture::pause() const {
  ::kill(static_cast<pid_t>(m_daemon->pid()), SIGSTOP);
}

void PulseFixture::resume() const {
  ::kill(static_cast<pid_t>(m_daemon->pid()), SIGCONT);
}

// Only stdout is discarded. The error message uses args.front(), so `args` must not be empty.
void PulseFixture::pactl(const std::vector<std::string>& args) const {
  auto status = proc::run_and_wait(
      {.program = program("pactl"), .args = args, .stdout_to = proc::Discard{}, .environment = variables()});
  if (!status || !status->success()) throw std::runtime_error("pactl " + args.front() + " failed");
}

void PulseFixture::set_default_sink(const std::string& sink) const {
  pactl({"set-default-sink", sink});
}

void PulseFixture::set_default_source(const std::string& source) const {
  pactl({"set-default-source", source});
}

// The file name carries hz and seconds, so a repeated tone reuses its wav and runs sox only once.
// sox makes 48 kHz, 2 channels, 16 bits, at volume 0.5.
void PulseFixture::play_tone(const std::string& sink, double hz, double seconds) {
  const fs::path wav = m_dir.path() / ("tone-" + number(hz) + "-" + number(seconds) + ".wav");
  if (!fs::exists(wav)) {
    auto made = proc::run_and_wait({.program = program("sox"),
                                    .args = {"-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(),
                                             "synth", number(seconds), "sine", number(hz), "vol", "0.5"}});
    if (!made || !made->success()) throw std::runtime_error("sox could not make " + wav.string());
  }
  // The player is kept in m_players so the destructor stops it if it is still playing. Nothing
  // waits for it otherwise.
  m_players.push_back(start({.program = program("paplay"),
                             .args = {"-d", sink, wav.string()},
                             .stdout_to = proc::Discard{},
                             .environment = variables()}));
}

std::vector<std::int16_t> PulseFixture::record(const std::string& source, double seconds) const {
  const fs::path raw = m_dir.path() / "recording.raw";
  // The file is removed before it is opened for append, so each recording starts empty and size 0
  // means that no data has arrived yet.
  fs::remove(raw);
  auto file = platform::file::open_for_append(raw);
  if (!file) throw std::runtime_error("cannot open " + raw.string() + ": " + file.error().text());
  proc::Child recorder = start(
      {.program = program("parec"),
       .args = {"-d", source, "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20"},
       .stdout_to = proc::ToFile{&*file},
       .environment = variables()});
  // An idle null sink renders up to 2 s ahead, so the first data can take that long to come.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // This waits up to 5 s for the first bytes, then records for `seconds`. If nothing arrives by
  // the deadline, recording goes on anyway and the result can be short or empty.
  while (fs::file_size(raw) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop(recorder);
  const std::string bytes = common::testing::read_file(raw);
  // An odd trailing byte is dropped, so 9 bytes give 4 samples.
  std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
  return samples;
}

// frames = samples / channels, so a trailing incomplete frame is ignored. With 5 samples and 2
// channels, 2 frames (4 samples) are used. Sample i adds to channel i % channels after scaling by
// 1/32768.
std::vector<double> rms_per_channel(const std::vector<std::int16_t>& samples, std::size_t channels) {
  std::vector<double> sums(channels, 0.0);
  const std::size_t frames = samples.size() / channels;
  for (std::size_t i = 0; i < frames * channels; ++i) {
    const double v = samples[i] / 32768.0;
    sums[i % channels] += v * v;
  }
  // With no frames each channel reports 0.0 instead of dividing 0 by 0.
  for (double& sum : sums) sum = frames > 0 ? std::sqrt(sum / static_cast<double>(frames)) : 0.0;
  return sums;
}

}  // namespace platform::testing
