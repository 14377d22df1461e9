// The floor of the bridge's idle cost: a bare client of the audio device layer that records the
// default input and plays silence on the default output with the streams the bridge opens (each
// device's default channels and format at the bridge's rate, the layer's fragment sizes), and
// does nothing else. Prints "streams started" once both run, then waits for SIGINT or SIGTERM.
#include "voice/devices.h"

#include "platform/audio.h"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

namespace audio = platform::audio;

int fail(std::string_view what, std::string_view text) {
  fmt::print(stderr, "{}: {}\n", what, text);
  return 1;
}

void report_error(const std::string& text) {
  fmt::print(stderr, "stream error: {}\n", text);
}

// The bytes of one sample of the formats the bridge plays.
std::size_t sample_bytes(audio::SampleFormat format) {
  return format == audio::SampleFormat::F32 ? sizeof(float) : sizeof(std::int16_t);
}

}  // namespace

int main() {
  // Blocked before the layer starts its thread, so that only sigwait takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto host = audio::system_host();
  const auto input = host->default_input_device();
  const auto output = host->default_output_device();
  if (!input || !output) return fail("devices", "no default input or output device");
  const auto in_config = input->default_input_config();
  if (!in_config) return fail("default_input_config", in_config.error().text());
  const auto out_config = output->default_output_config();
  if (!out_config) return fail("default_output_config", out_config.error().text());

  constexpr auto rate = embervale_mumble_bridge::voice::stream_rate;
  auto capture = host->build_input_stream(
      *input, {in_config->channels, rate}, in_config->format, [](const audio::InputBuffer&) {}, report_error);
  if (!capture) return fail("input stream", capture.error().text());
  if (out_config->format != audio::SampleFormat::F32 && out_config->format != audio::SampleFormat::I16)
    return fail("output format", audio::format_name(out_config->format));
  auto playback = host->build_output_stream(
      *output, {out_config->channels, rate}, out_config->format,
      [bytes = sample_bytes(out_config->format)](const audio::OutputBuffer& out) {
        std::memset(out.data, 0, out.samples * bytes);
      },
      report_error);
  if (!playback) return fail("output stream", playback.error().text());
  if (auto started = (*capture)->start(); !started) return fail("input stream start", started.error().text());
  if (auto started = (*playback)->start(); !started)
    return fail("output stream start", started.error().text());
  fmt::print("streams started\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
