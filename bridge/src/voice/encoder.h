// The microphone's Opus encoder: blocks from the capture queue gathered into 10 ms frames of
// 480 samples, each encoded (48 kHz mono, VOIP, 32 kbit/s) into one packet for the sender.
#pragma once

#include "bounded_queue.h"
#include "voice/capture.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace embervale_mumble_bridge::voice {

// One Opus packet of 10 ms of 48 kHz mono audio, as the encoder produced it.
using EncodedFrame = std::vector<std::uint8_t>;
// Awaited: a full frame queue holds the encoder back.
inline constexpr std::size_t frame_queue_capacity = 64;
inline constexpr std::size_t frame_samples = 480;

// Runs until the capture queue ends or the frames' receiver is gone; samples short of a frame
// at the end are lost. A frame that fails to encode is dropped with a warning; an encoder that
// cannot be made ends the task with an error line.
boost::asio::awaitable<void> encoder_task(bounded_queue::Receiver<SampleBlock> blocks,
                                          bounded_queue::Sender<EncodedFrame> frames);

}  // namespace embervale_mumble_bridge::voice
