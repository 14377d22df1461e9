// Measuring a recorded test tone: its frequency from zero crossings.
#pragma once

#include <cstddef>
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

}  // namespace platform::testing
