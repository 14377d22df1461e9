// Measuring a recorded test tone: its frequency from zero crossings, and its strength at one
// frequency (which gaps in the recording do not move).
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace platform::testing {

// The frequency of a tone on the first of `channels` interleaved channels, from its zero crossings.
inline double frequency(const std::vector<float>& samples, std::size_t channels, double rate) {
  std::size_t crossings = 0;
  const std::size_t frames = samples.size() / channels;
  for (std::size_t i = 1; i < frames; ++i) {
    if ((samples[(i - 1) * channels] < 0) != (samples[i * channels] < 0)) ++crossings;
  }
  return static_cast<double>(crossings) / 2.0 / (static_cast<double>(frames) / rate);
}

// The power of the first of `channels` interleaved channels at `hz` (the Goertzel filter),
// relative to the number of frames.
inline double power_at(const std::vector<float>& samples, std::size_t channels, double rate, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double previous = 0;
  double before = 0;
  const std::size_t frames = samples.size() / channels;
  for (std::size_t i = 0; i < frames; ++i) {
    const double current = samples[i * channels] + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return power / static_cast<double>(frames * frames);
}

// How far a tone at `hz` stands out: its power there over the strongest of the octave below, the
// octave above and two close neighbours. Gaps in a recording lower the ratio little; a wrong or
// missing tone brings it near 1.
inline double tone_margin(const std::vector<float>& samples, std::size_t channels, double rate, double hz) {
  double strongest_other = 0;
  for (double other : {hz / 2, hz * 10 / 11, hz * 12 / 11, hz * 2}) {
    const double p = power_at(samples, channels, rate, other);
    if (p > strongest_other) strongest_other = p;
  }
  return power_at(samples, channels, rate, hz) / strongest_other;
}

}  // namespace platform::testing
