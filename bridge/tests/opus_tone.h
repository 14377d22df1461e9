// Opus frames of a generated tone, as a talker's client would send them: 10 ms at 48 kHz mono,
// VOIP, 32 kbit/s.
#pragma once

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace embervale_mumble_bridge::testing {

class ToneEncoder {
 public:
  explicit ToneEncoder(double hz = 440.0, double amplitude = 12000.0) : m_hz(hz), m_amplitude(amplitude) {
    int error = OPUS_OK;
    m_encoder.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error));
    if (!m_encoder) throw std::runtime_error(opus_strerror(error));
    opus_encoder_ctl(m_encoder.get(), OPUS_SET_BITRATE(32000));
  }

  // The next 480 samples of the tone, encoded.
  std::vector<std::uint8_t> next() {
    std::vector<opus_int16> pcm(480);
    for (auto& s : pcm) {
      s = static_cast<opus_int16>(m_amplitude *
                                  std::sin(2.0 * M_PI * m_hz * static_cast<double>(m_t++) / 48000.0));
    }
    std::vector<std::uint8_t> out(4000);
    const int n =
        opus_encode(m_encoder.get(), pcm.data(), 480, out.data(), static_cast<opus_int32>(out.size()));
    if (n < 0) throw std::runtime_error(opus_strerror(n));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  struct Free {
    void operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
  };
  std::unique_ptr<OpusEncoder, Free> m_encoder;
  double m_hz;
  double m_amplitude;
  std::uint64_t m_t = 0;
};

}  // namespace embervale_mumble_bridge::testing
