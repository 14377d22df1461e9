// A connection's audio paths on the device layer.
#include "mumble_client/audio_paths.h"

#include "common/log.h"

#include "voice/capture.h"
#include "voice/playback.h"

#include <boost/asio/co_spawn.hpp>

namespace embervale_mumble_bridge::mumble_client {

// Builds the capture chain in order: a queue of sample blocks, the input stream that writes into
// it, the encoder task that turns those blocks into frames on a second queue, and the context that
// holds the block sender and the stream. If the input fails to open, no task is spawned and both
// queues are dropped with the error returned.
Result<CaptureStart> DeviceAudioPaths::start_capture(const boost::asio::any_io_executor& executor,
                                                     const VoiceShares& shares) {
  auto blocks = bounded_queue::make_queue<voice::SampleBlock>(voice::capture_queue_capacity);
  auto opened =
      voice::init_capture(*m_host, shares.audio_settings, shares.mic_level, blocks.sender, std::nullopt);
  // The error from opening the input is passed on unchanged, so its text is what the connection
  // logs.
  if (!opened) return opened.error();
  auto slot = std::make_shared<voice::CaptureSlot>(std::move(*opened));
  auto frames = bounded_queue::make_queue<EncodedFrame>(frame_queue_capacity);
  // The encoder task runs detached on `executor`; the handler only logs an exception it threw, and
  // the frames receiver ends once the task ends.
  boost::asio::co_spawn(executor, voice::encoder_task(std::move(blocks.receiver), std::move(frames.sender)),
                        common::log::LogIfThrew{"embervale_mumble_bridge", "encoder task"});
  auto context = std::make_shared<voice::CaptureContext>(voice::CaptureContext{
      std::move(blocks.sender), shares.audio_settings, shares.mic_level, std::move(slot)});
  return CaptureStart{std::move(frames.receiver), std::move(context)};
}

// The mixer is still used by the device open before it is moved into the context, so these two
// steps must stay in this order.
Result<std::shared_ptr<voice::PlaybackContext>> DeviceAudioPaths::start_playback(
    std::shared_ptr<voice::Mixer> mixer, const VoiceShares& shares) {
  auto opened = voice::init_playback_with_fallback(*m_host, shares.audio_settings, mixer);
  if (!opened) return opened.error();
  return std::make_shared<voice::PlaybackContext>(
      voice::PlaybackContext{shares.audio_settings, std::move(mixer),
                             std::make_shared<voice::PlaybackSlot>(std::move(opened->stream)),
                             std::make_shared<voice::OutputName>(std::move(opened->device_name))});
}

}  // namespace embervale_mumble_bridge::mumble_client
