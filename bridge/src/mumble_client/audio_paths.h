// What a voice connection opens on the audio devices: the microphone with its encoder, and the
// output around the connection's mixer. Both calls block while devices open.
#pragma once

#include "app_state.h"
#include "bounded_queue.h"
#include "error.h"
#include "voice/encoder.h"
#include "voice/mixer.h"

#include "platform/audio.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace embervale_mumble_bridge::mumble_client {

using voice::EncodedFrame;
using voice::frame_queue_capacity;

struct CaptureStart {
  // The encoder's output; it ends when the encoder task ends.
  bounded_queue::Receiver<EncodedFrame> frames;
  std::shared_ptr<voice::CaptureContext> context;
};

class AudioPaths {
 public:
  virtual ~AudioPaths() = default;
  // Opens the default input and starts the encoder task on `executor`; the error's text is
  // what the connection logs.
  [[nodiscard]] virtual Result<CaptureStart> start_capture(const boost::asio::any_io_executor& executor,
                                                           const VoiceShares& shares) = 0;
  // Opens an output that plays `mixer`.
  [[nodiscard]] virtual Result<std::shared_ptr<voice::PlaybackContext>> start_playback(
      std::shared_ptr<voice::Mixer> mixer, const VoiceShares& shares) = 0;
};

// The audio paths on a device layer: the default input with a new capture queue and encoder,
// and the default output or, failing that, the first other output that opens.
class DeviceAudioPaths final : public AudioPaths {
 public:
  explicit DeviceAudioPaths(std::shared_ptr<platform::audio::Host> host) : m_host(std::move(host)) {}

  [[nodiscard]] Result<CaptureStart> start_capture(const boost::asio::any_io_executor& executor,
                                                   const VoiceShares& shares) override;
  [[nodiscard]] Result<std::shared_ptr<voice::PlaybackContext>> start_playback(
      std::shared_ptr<voice::Mixer> mixer, const VoiceShares& shares) override;

 private:
  std::shared_ptr<platform::audio::Host> m_host;
};

}  // namespace embervale_mumble_bridge::mumble_client
