// A private PulseAudio daemon for tests: null sinks as its devices (each with its ".monitor"
// source), reached over its own socket, with the tools to set its defaults, play a tone into a
// sink and record what a source hears. Linked only into tests; failures throw.
#pragma once

#include "common/testing/files.h"
#include "platform/process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// A null sink; rate and channels default to the daemon's (44100 Hz, 2).
struct NullSink {
  std::string name;
  std::optional<std::uint32_t> rate = {};
  std::optional<std::uint16_t> channels = {};
};

// Starts `pulseaudio` with the sinks loaded in the given order (so that is their index order),
// its runtime folder and home in a temp folder of its own, and waits until `pactl info` answers
// (throws after 10 s, with the daemon's log). Destroying it kills the daemon and any tone still
// playing. The daemon never exits on its own while idle, and its sinks keep their own rates
// (PulseAudio resamples 48 kHz streams). An idle null sink renders 2 s ahead, so the first data
// of a stream on it can take up to 2 s; after that it runs at the stream's latency.
class PulseFixture {
 public:
  explicit PulseFixture(const std::vector<NullSink>& sinks);
  PulseFixture(const PulseFixture&) = delete;
  PulseFixture& operator=(const PulseFixture&) = delete;
  ~PulseFixture();

  // "PULSE_SERVER=unix:<socket>", "XDG_RUNTIME_DIR=<…>", "HOME=<…>": what a child process needs
  // to reach this daemon and nothing else.
  [[nodiscard]] std::vector<std::string> env() const;
  // Sets the same variables in this process (libpulse reads them for every new connection).
  void use_in_process() const;

  // SIGSTOP and SIGCONT: a frozen daemon keeps its socket and its clients' connections open and
  // answers nothing.
  void pause() const;
  void resume() const;

  // pactl set-default-sink / set-default-source.
  void set_default_sink(const std::string& sink) const;
  void set_default_source(const std::string& source) const;

  // Plays a stereo sine of `hz` at half of full scale into `sink` for `seconds`, in the
  // background; returns once the player has started.
  void play_tone(const std::string& sink, double hz, double seconds);

  // Records `source` (for a sink "<sink>.monitor") for `seconds` from its first data, blocking:
  // interleaved s16le stereo at 48 kHz (a mono source on both channels).
  [[nodiscard]] std::vector<std::int16_t> record(const std::string& source, double seconds) const;

 private:
  void pactl(const std::vector<std::string>& args) const;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> variables() const;

  common::testing::TempDir m_dir{"embervale-pulse"};
  std::string m_socket;
  std::optional<platform::process::Child> m_daemon;
  std::vector<platform::process::Child> m_players;
};

// The root mean square of each of `channels` interleaved channels, as a fraction of full scale
// (a full-scale sine gives about 0.707).
[[nodiscard]] std::vector<double> rms_per_channel(const std::vector<std::int16_t>& samples,
                                                  std::size_t channels = 2);

}  // namespace platform::testing
