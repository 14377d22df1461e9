// The encoder task around one libopus encoder.
#include "voice/encoder.h"

#include "voice/devices.h"

#include <opus/opus.h>

#include <memory>

namespace embervale_mumble_bridge::voice {
namespace {

constexpr std::size_t accumulation_room = 1920;
constexpr opus_int32 max_packet_bytes = 4000;
constexpr opus_int32 bitrate = 32000;

struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
};
using OpusEncoderHandle = std::unique_ptr<OpusEncoder, OpusEncoderFree>;

}  // namespace

// Runs one mono 48 kHz VOIP encoder for the task's whole life; each block's samples are appended
// to `pending`, every whole frame of `frame_samples` is encoded and sent, and any remainder waits
// for the next block.
boost::asio::awaitable<void> encoder_task(bounded_queue::Receiver<SampleBlock> blocks,
                                          bounded_queue::Sender<EncodedFrame> frames) {
  int error = OPUS_OK;
  const OpusEncoderHandle encoder(
      opus_encoder_create(static_cast<opus_int32>(stream_rate), 1, OPUS_APPLICATION_VOIP, &error));
  // On failure opus_encoder_create returns null and leaves its code in `error`, which gives the
  // logged text.
  if (!encoder) {
    logger()->error("[audio] opus encoder init: {}", opus_strerror(error));
    co_return;
  }
  // A refusal leaves libopus's own rate.
  (void)opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitrate));

  std::vector<opus_int16> pending;
  pending.reserve(accumulation_room);
  // One packet buffer is reused for every frame; only its first `n` bytes are copied into each
  // EncodedFrame.
  std::vector<unsigned char> packet(max_packet_bytes, 0);
  for (;;) {
    const auto block = co_await blocks.receive();
    if (!block) co_return;
    const auto samples = block->view();
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    // For example, 100 leftover samples plus a 960-sample block make 1060: two frames are encoded,
    // `used` ends at 960, and 100 are kept.
    while (pending.size() - used >= frame_samples) {
      const opus_int32 n = opus_encode(encoder.get(), pending.data() + used, static_cast<int>(frame_samples),
                                       packet.data(), max_packet_bytes);
      // Advanced before the error check, so a frame that fails is skipped rather than retried on
      // every pass.
      used += frame_samples;
      if (n < 0) {
        logger()->warn("[audio] opus encode: {}", opus_strerror(n));
        continue;
      }
      // Waits while the frame queue is full; false means the receiver is gone.
      const bool delivered = co_await frames.send(EncodedFrame(packet.begin(), packet.begin() + n));
      if (!delivered) co_return;
    }
    // The consumed samples are erased once per block, not once per frame.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

}  // namespace embervale_mumble_bridge::voice
