// The receive path into the speaker table, with real Opus frames of a generated tone, and the
// read loop's handling of control messages.
#include "mumble_client/control.h"
#include "mumble_client/framing.h"
#include "mumble_client/receive_path.h"
#include "mumble_client/voice_packet.h"
#include "voice/mixer.h"

#include "opus_tone.h"

#include "common/testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace embervale_mumble_bridge::mumble_client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs each float's IEEE bit pattern as four bytes, lowest byte first, so three values make a
// 12-byte position trailer and a fourth adds the range.
Bytes floats(std::initializer_list<float> values) {
  Bytes out;
  for (const float f : values) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

// Builds a packet as the server relays it: the type in the top three bits of the first byte (the
// default 4 gives 0x80), then session, a fixed sequence of 1, payload length, payload and any
// trailer after it.
Bytes server_packet(std::uint32_t session, const Bytes& opus, const Bytes& trailer = {},
                    std::uint8_t type = 4) {
  Bytes p{static_cast<std::uint8_t>(type << 5)};
  voice_packet::write_varint(p, session);
  voice_packet::write_varint(p, 1);
  voice_packet::write_varint(p, opus.size());
  p.insert(p.end(), opus.begin(), opus.end());
  p.insert(p.end(), trailer.begin(), trailer.end());
  return p;
}

class ReceivePathTest : public ::testing::Test {
 protected:
  // Every test in the fixture counts into these stats and queues into this mixer, whose listener
  // pose starts empty.
  std::shared_ptr<BridgeStats> stats = std::make_shared<BridgeStats>();
  std::shared_ptr<voice::Mixer> mixer =
      std::make_shared<voice::Mixer>(std::make_shared<Locked<std::optional<ListenerPose>>>());
  testing::ToneEncoder tone;

  // Copies the session's table entry out under the mixer's lock, so assertions read a snapshot
  // rather than the live table.
  std::optional<voice::Speaker> speaker(std::uint32_t session) {
    return mixer->with_speakers([&](auto& table) -> std::optional<voice::Speaker> {
      auto it = table.find(session);
      if (it == table.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(ReceivePathTest, DecodesPerTalkerAndKeepsTheLastValidPositionAndRange) {
  ReceivePath path(stats, mixer);
  path.receive(server_packet(7, tone.next(), floats({100.5f, -20.0f, 3.25f, 25000.0f})));
  path.receive(server_packet(8, tone.next(), floats({1, 2, 3})));
  auto seven = speaker(7);
  ASSERT_TRUE(seven);
  // One tone frame decodes to 480 samples, 10 ms at 48 kHz.
  EXPECT_EQ(seven->samples.size(), 480u);
  EXPECT_EQ(seven->position, (std::array<float, 3>{100.5f, -20.0f, 3.25f}));
  // The range 25000 was sent, but 10000 is stored.
  EXPECT_EQ(seven->range, 10000.0f);
  std::int16_t loudest = 0;
  for (std::size_t i = 0; i < seven->samples.size(); ++i) loudest = std::max(loudest, seven->samples[i]);
  EXPECT_GT(loudest, 1000);
  // Session 8 sent only three floats: a position but no range.
  EXPECT_EQ(speaker(8)->range, std::nullopt);

  // NaN x with a range: the range changes, the position stays; a bad range changes nothing.
  path.receive(server_packet(7, tone.next(), floats({std::nanf(""), 0, 0, 500.0f})));
  // A negative range: the new position is still taken while the range stays 500.
  path.receive(server_packet(7, tone.next(), floats({5, 6, 7, -5.0f})));
  seven = speaker(7);
  // Three decoded frames of session 7 are queued: 3 × 480 = 1440 samples.
  EXPECT_EQ(seven->samples.size(), 3 * 480u);
  EXPECT_EQ(seven->position, (std::array<float, 3>{5, 6, 7}));
  EXPECT_EQ(seven->range, 500.0f);
  EXPECT_EQ(path.decoder_count(), 2u);
  // Four packets over two sessions, each counted once.
  EXPECT_EQ(stats->voice_packets_recv.load(), 4u);
  EXPECT_GT(stats->last_recv_ms.load(), 0u);
}

TEST_F(ReceivePathTest, ABurstKeepsTheNewestSecond) {
  ReceivePath path(stats, mixer);
  std::int16_t last_sample = 0;
  // 200 frames of 480 samples, 96000 in all, overflow the queue, which is cut down to its limit.
  for (int i = 0; i < 200; ++i) path.receive(server_packet(3, tone.next()));
  const auto s = speaker(3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->samples.size(), voice::speaker_queue_limit);
  // The newest samples are the last packet's decoded output.
  last_sample = s->samples[s->samples.size() - 1];
  // The size stays at the limit while the last sample changes, so the oldest samples are dropped
  // and the newest kept.
  path.receive(server_packet(3, tone.next()));
  EXPECT_EQ(speaker(3)->samples.size(), voice::speaker_queue_limit);
  const auto after = speaker(3);
  EXPECT_NE(after->samples[after->samples.size() - 1], last_sample);
}

TEST_F(ReceivePathTest, UndecodablePacketsMakeADecoderButNoSpeaker) {
  ReceivePath path(stats, mixer);
  // An empty payload, then bytes libopus refuses: the decoder is made, the table untouched.
  path.receive(server_packet(4, {}, floats({1, 2, 3, 400})));
  path.receive(server_packet(4, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Both failed packets of session 4 share the decoder made by the first one, and both are still
  // counted.
  EXPECT_EQ(path.decoder_count(), 1u);
  EXPECT_FALSE(speaker(4));
  EXPECT_EQ(stats->voice_packets_recv.load(), 2u);
  path.receive(server_packet(4, tone.next()));
  ASSERT_TRUE(speaker(4));
  // The trailer of the undecodable packet was not kept, so the new speaker has no position.
  EXPECT_EQ(speaker(4)->position, std::nullopt);
}

TEST_F(ReceivePathTest, CountsWithoutPlaybackAndDropsMalformedPacketsUncounted) {
  // Without a mixer a packet is counted but no decoder is ever made.
  ReceivePath silent(stats, nullptr);
  silent.receive(server_packet(1, tone.next()));
  // CELT Alpha and Speex are counted, never decoded; a ping is neither.
  ReceivePath path(stats, mixer);
  path.receive(server_packet(2, Bytes{1, 2, 3}, {}, 0));
  path.receive(server_packet(2, Bytes{1, 2, 3}, {}, 2));
  path.receive(Bytes{0x20, 0x05});
  // Truncated and unknown packets are dropped before counting.
  path.receive(Bytes{0x80, 0x05, 0x01, 0x10, 0x00});
  // Header 0xE0 carries type 7, which is unknown.
  path.receive(Bytes{0xE0, 0x05});
  // The three counted are the packet without playback, the CELT Alpha one and the Speex one.
  EXPECT_EQ(stats->voice_packets_recv.load(), 3u);
  EXPECT_EQ(silent.decoder_count() + path.decoder_count(), 0u);
  EXPECT_FALSE(speaker(2));
}

TEST_F(ReceivePathTest, ARemovedUserTakesItsDecoderAndQueueAlong) {
  ReceivePath path(stats, mixer);
  ControlHandler control(path);
  path.receive(server_packet(9, tone.next()));
  path.receive(server_packet(10, tone.next()));
  // UserRemove {session: 9}.
  EXPECT_FALSE(control.handle(framing::Frame{8, Bytes{0x08, 0x09}}));
  EXPECT_FALSE(speaker(9));
  EXPECT_TRUE(speaker(10));
  // Only session 10's decoder is left.
  EXPECT_EQ(path.decoder_count(), 1u);
}

TEST_F(ReceivePathTest, TalkersAreCappedAndFurtherSessionsDroppedWithOneWarning) {
  common::testing::ModuleLogCapture log("embervale_mumble_bridge::mumble_client");
  ReceivePath path(stats, mixer);
  const Bytes frame = tone.next();
  for (std::uint32_t s = 0; s < voice::max_speakers; ++s) path.receive(server_packet(s, frame));
  EXPECT_EQ(path.decoder_count(), voice::max_speakers);
  // Ten new sessions past the cap are refused: no decoder, no speaker.
  for (std::uint32_t s = 1000; s < 1010; ++s) path.receive(server_packet(s, frame));
  EXPECT_EQ(path.decoder_count(), voice::max_speakers);
  EXPECT_FALSE(speaker(1000));
  // Known talkers are still heard.
  path.receive(server_packet(3, frame));
  // Session 3 had one frame queued and now has two: 960 samples.
  EXPECT_EQ(speaker(3)->samples.size(), 2 * 480u);
  // Only the first refused session, 1000, is warned of; sessions 1001 to 1009 add no line.
  EXPECT_EQ(log.count_starting("warning [mumble-client] dropped voice of session 1000: "), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
  // A talker that left makes room for a new one.
  path.forget(7);
  path.receive(server_packet(1010, frame));
  EXPECT_TRUE(speaker(1010));
  EXPECT_EQ(path.decoder_count(), voice::max_speakers);
}

TEST(ControlHandler, RejectEndsWithTypeAndReasonAndBadPayloadsAreDropped) {
  auto stats = std::make_shared<BridgeStats>();
  ReceivePath path(stats, nullptr);
  ControlHandler control(path);
  // An empty `end` means the frame is dropped and reading goes on; otherwise it holds the message
  // the connection ends with.
  struct Case {
    const char* name;
    framing::Frame frame;
    std::optional<std::string> end;
  };
  // Bytes are protobuf fields: 0x08 then a varint for the type, 0x12 then a length and the reason;
  // type 0x0C is 12, beyond the known types, so it reads as None.
  const Case cases[] = {
      // Reject {type: 5, reason: "taken"}.
      {"UsernameInUse",
       {4, Bytes{0x08, 0x05, 0x12, 0x05, 't', 'a', 'k', 'e', 'n'}},
       "server rejected: UsernameInUse taken"},
      {"empty", {4, {}}, "server rejected: None "},
      {"type out of range", {4, Bytes{0x08, 0x0C}}, "server rejected: None "},
      {"reason with escape",
       {4, Bytes{0x08, 0x02, 0x12, 0x02, 0x1b, 'x'}},
       "server rejected: InvalidUsername \\x1bx"},
      // Cut in its varint: the server still meant to end the connection.
      {"unparsable", {4, Bytes{0x08, 0xFF}}, "server rejected: None "},
      // Truncated varint field: dropped, reading goes on.
      {"broken ServerSync", {5, Bytes{0x08, 0xFF}}, std::nullopt},
      {"CodecVersion without fields", {21, {}}, std::nullopt},
      {"UserState without a name", {9, Bytes{0x08, 0x01}}, std::nullopt},
      {"unknown type", {26, Bytes{1, 2, 3}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's name.
    SCOPED_TRACE(c.name);
    const auto end = control.handle(c.frame);
    ASSERT_EQ(end.has_value(), c.end.has_value());
    if (end) {
      EXPECT_EQ(end->message(), *c.end);
      // Every ending case is of the Reject kind, parsable or not.
      EXPECT_EQ(end->kind(), ErrorKind::Reject);
    }
  }
}

TEST(AliveStamp, DueAfterThirtyWholeSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  AliveStamp alive(t0);
  EXPECT_FALSE(alive.due(t0 + std::chrono::milliseconds(29999)));
  EXPECT_TRUE(alive.due(t0 + std::chrono::seconds(30)));
  // A true result at 30 s starts the next thirty seconds from there, so 59 s is not yet due and 61
  // s is.
  EXPECT_FALSE(alive.due(t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(alive.due(t0 + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace embervale_mumble_bridge::mumble_client
