// The voice path of a running connection with audio stand-ins that a test feeds: Opus frames of
// a generated tone go out through the microphone sender, and a test client's voice comes in
// through murmurd into the speaker table.
#include "fake_audio_host.h"
#include "mumble_client/audio_paths.h"
#include "mumble_client/messages.h"
#include "mumble_client/mumble.pb.h"
#include "mumble_client/tasks.h"
#include "mumble_client/voice_packet.h"
#include "opus_tone.h"
#include "voice_peers.h"

#include "common/testing/log_capture.h"
#include "deployment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace embervale_mumble_bridge::mumble_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using embervale_mumble_bridge::make_voice_shares;
using voice_peers::Bytes;
using voice_peers::eventually;
using voice_peers::Frame;
using voice_peers::RunningSupervisor;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// Opens nothing: each connection gets a frame queue the test writes into, and its mixer is kept
// for the test to look at.
class FedAudio final : public AudioPaths {
 public:
  Result<CaptureStart> start_capture(const asio::any_io_executor&, const VoiceShares&) override {
    auto queue = bounded_queue::make_queue<EncodedFrame>(frame_queue_capacity);
    std::lock_guard lock(m_mutex);
    m_frames.emplace(std::move(queue.sender));
    ++m_starts;
    m_changed.notify_all();
    return CaptureStart{std::move(queue.receiver), nullptr};
  }
  Result<std::shared_ptr<voice::PlaybackContext>> start_playback(std::shared_ptr<voice::Mixer> mixer,
                                                                 const VoiceShares&) override {
    std::lock_guard lock(m_mutex);
    m_mixer = std::move(mixer);
    return std::shared_ptr<voice::PlaybackContext>();
  }

  // Waits for the `n`th connection's capture start.
  bool wait_starts(int n) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] { return m_starts >= n; });
  }
  void feed(EncodedFrame frame) { EXPECT_TRUE(offer(std::move(frame))); }
  // False when the connection's frame queue is full.
  bool offer(EncodedFrame frame) {
    std::lock_guard lock(m_mutex);
    return m_frames->try_send(std::move(frame));
  }
  std::shared_ptr<voice::Mixer> mixer() {
    std::lock_guard lock(m_mutex);
    return m_mixer;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<bounded_queue::Sender<EncodedFrame>> m_frames;
  std::shared_ptr<voice::Mixer> m_mixer;
  int m_starts = 0;
};

std::optional<voice_packet::Incoming> voice_of(const Frame& frame) {
  if (frame.type != 1) return std::nullopt;
  auto in = voice_packet::parse_incoming(frame.payload);
  if (!in || in->type != voice_packet::PacketType::Opus) return std::nullopt;
  return *in;
}

// The sequence number of a packet as a client sends it: header, sequence, Opus header, payload.
std::optional<std::uint64_t> client_sequence(const Frame& frame) {
  if (frame.type != 1 || frame.payload.empty() || frame.payload[0] != 0x80) return std::nullopt;
  const auto seq = voice_packet::read_varint(std::span(frame.payload).subspan(1));
  if (!seq) return std::nullopt;
  return seq->value;
}

TEST(VoiceSession, VoiceTravelsBothWaysThroughMurmurWithPositionTrailers) {
  voice_peers::Murmur murmur;
  murmur.start();
  auto shares = make_voice_shares();
  auto audio = std::make_shared<FedAudio>();
  RunningSupervisor supervisor(murmur.port(), "bridge-voice", shares, audio);
  ASSERT_TRUE(audio->wait_starts(1));
  ASSERT_TRUE(eventually([&] { return shares.stats->mumble_connected.load(); }));
  ASSERT_TRUE(shares.stats->capture_ok.load() && shares.stats->playback_ok.load());

  voice_peers::TestClient talker(murmur.port(), "talker");
  const auto talker_session = talker.session();
  testing::ToneEncoder tone;

  // In: the talker's raw position and range reach the speaker table with its decoded voice.
  // Paced as a talker speaks: the server drops what goes over its bandwidth limit.
  for (std::uint64_t seq = 0; seq < 20; ++seq) {
    talker.send(messages::tunnel_frame(voice_packet::build_outgoing(
        seq, tone.next(), voice_packet::TrailerValues{100.5f, -20.0f, 3.25f, 2100.0f})));
    std::this_thread::sleep_for(10ms);
  }
  const auto mixer = audio->mixer();
  ASSERT_TRUE(mixer);
  ASSERT_TRUE(eventually([&] {
    return mixer->with_speakers([&](auto& table) {
      const auto it = table.find(talker_session);
      return it != table.end() && it->second.samples.size() >= 20 * 480;
    });
  }));
  mixer->with_speakers([&](auto& table) {
    const auto& s = table.at(talker_session);
    EXPECT_EQ(s.position, (std::array<float, 3>{100.5f, -20.0f, 3.25f}));
    EXPECT_EQ(s.range, 2100.0f);
  });
  EXPECT_GE(shares.stats->voice_packets_recv.load(), 20u);
  EXPECT_GT(shares.stats->last_recv_ms.load(), 0u);

  // Out: before any pose no trailer; afterwards the pose's raw x, y, z and the voice range.
  audio->feed(tone.next());
  const auto first = talker.frames().wait_for([](const Frame& f) { return voice_of(f).has_value(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(voice_of(*first)->sequence, 0u);
  EXPECT_FALSE(voice_of(*first)->trailer.position);
  shares.listener->store(ListenerPose{-1500.25f, 320.0f, 12.5f, 1.0f});
  shares.voice_range->store(5000.0f);
  for (int i = 0; i < 3; ++i) audio->feed(tone.next());
  const auto last = talker.frames().wait_for([](const Frame& f) {
    const auto v = voice_of(f);
    return v && v->sequence == 3;
  });
  ASSERT_TRUE(last);
  const auto in = *voice_of(*last);
  EXPECT_EQ(in.trailer.position, (std::array<float, 3>{-1500.25f, 320.0f, 12.5f}));
  EXPECT_EQ(in.trailer.range, 5000.0f);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  std::array<opus_int16, 2880> pcm{};
  EXPECT_EQ(
      opus_decode(decoder, in.opus.data(), static_cast<opus_int32>(in.opus.size()), pcm.data(), 2880, 0),
      480);
  opus_decoder_destroy(decoder);
  EXPECT_TRUE(eventually([&] { return shares.stats->voice_packets_sent.load() == 4; }));
  EXPECT_GT(shares.stats->last_sent_ms.load(), 0u);
}

// The audio paths on a device layer: a tone into the microphone leaves as voice packets, and a
// talker heard on the listener's right plays on the right.
TEST(VoiceSession, DeviceAudioPathsCarryVoiceBothWays) {
  namespace audio = platform::audio;
  voice_peers::Murmur murmur;
  murmur.start();
  auto host = std::make_shared<testing::FakeAudioHost>(testing::FakeHostSetup{
      {testing::FakeDevice{
           .name = "Mic", .input = true, .config = audio::DeviceConfig{1, 48000, audio::SampleFormat::I16}},
       testing::FakeDevice{
           .name = "Out", .output = true, .config = audio::DeviceConfig{2, 48000, audio::SampleFormat::F32}}},
      0,
      1});
  auto shares = make_voice_shares();
  shares.listener->store(ListenerPose{0, 0, 0, 0});
  RunningSupervisor supervisor(murmur.port(), "bridge-devices", shares,
                               std::make_shared<DeviceAudioPaths>(host));
  ASSERT_TRUE(eventually([&] { return shares.stats->mumble_connected.load(); }));
  EXPECT_TRUE(shares.stats->capture_ok.load());
  EXPECT_TRUE(shares.stats->playback_ok.load());
  ASSERT_TRUE(shares.capture_context->load());
  ASSERT_TRUE(shares.playback_context->load());

  voice_peers::TestClient talker(murmur.port(), "talker");
  (void)talker.session();
  shares.audio_settings->with([](AudioSettings& s) { s.mute_input = false; });
  std::vector<std::int16_t> block(480);
  std::uint64_t t = 0;
  for (int b = 0; b < 5; ++b) {
    for (auto& s : block)
      s = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * t++ / 48000.0));
    ASSERT_TRUE(host->deliver<std::int16_t>("Mic", block, audio::SampleFormat::I16));
    std::this_thread::sleep_for(10ms);
  }
  const auto fifth = talker.frames().wait_for([](const Frame& f) {
    const auto v = voice_of(f);
    return v && v->sequence == 4;
  });
  ASSERT_TRUE(fifth);
  EXPECT_EQ(voice_of(*fifth)->trailer.position, (std::array<float, 3>{0, 0, 0}));

  testing::ToneEncoder tone;
  for (std::uint64_t seq = 0; seq < 20; ++seq) {
    talker.send(messages::tunnel_frame(voice_packet::build_outgoing(
        seq, tone.next(), voice_packet::TrailerValues{100.0f, 0.0f, 0.0f, 2100.0f})));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return shares.stats->voice_packets_recv.load() >= 20; }));
  double left = 0;
  double right = 0;
  for (int i = 0; i < 20; ++i) {
    const auto out = host->pull<float>("Out", 480, audio::SampleFormat::F32);
    ASSERT_TRUE(out);
    for (std::size_t j = 0; j < out->size(); j += 2) {
      left += (*out)[j] * (*out)[j];
      right += (*out)[j + 1] * (*out)[j + 1];
    }
  }
  EXPECT_GT(right, 1.0);
  EXPECT_LT(left, right * 1e-6);
}

TEST(VoiceSession, EachConnectionStartsItsSequenceAtZeroWhileTheCountersGoOn) {
  std::mutex mutex;
  std::vector<std::vector<std::uint64_t>> sequences(2);
  std::optional<proto::Ping> ping;
  voice_peers::ScriptedServer server([&](voice_peers::ScriptedConnection& c, int index) {
    if (index > 1) return;
    (void)c.read_frame();
    (void)c.read_frame();
    const std::size_t wanted = index == 0 ? 3 : 2;
    while (true) {
      const auto frame = c.read_frame(8s);
      if (!frame) break;
      std::lock_guard lock(mutex);
      if (const auto seq = client_sequence(*frame)) sequences[index].push_back(*seq);
      if (frame->type == 3) {
        ping.emplace();
        ping->ParseFromArray(frame->payload.data(), static_cast<int>(frame->payload.size()));
      }
      if (sequences[index].size() == wanted && (index == 0 || ping)) break;
    }
    c.close_notify();
  });
  auto shares = make_voice_shares();
  auto audio = std::make_shared<FedAudio>();
  RunningSupervisor supervisor(server.port(), "bridge-seq", shares, audio);
  testing::ToneEncoder tone;

  ASSERT_TRUE(audio->wait_starts(1));
  for (int i = 0; i < 3; ++i) audio->feed(tone.next());
  ASSERT_TRUE(server.wait_finished(1));
  // The connection's end is reported at once.
  EXPECT_TRUE(eventually([&] { return !shares.stats->mumble_connected.load(); }, 2s));

  ASSERT_TRUE(audio->wait_starts(2));
  for (int i = 0; i < 2; ++i) audio->feed(tone.next());
  ASSERT_TRUE(server.wait_finished(2));
  std::lock_guard lock(mutex);
  EXPECT_EQ(sequences[0], (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(sequences[1], (std::vector<std::uint64_t>{0, 1}));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->tcp_packets(), 5u);
  EXPECT_EQ(shares.stats->voice_packets_sent.load(), 5u);
}

TEST(VoiceSession, AFailedWriteEndsTheConnectionAtOnceAndTheSupervisorConnectsAgain) {
  common::testing::ModuleLogCapture connection_log("embervale_mumble_bridge::mumble_client");
  common::testing::ModuleLogCapture log("embervale_mumble_bridge");
  voice_peers::Murmur murmur;
  murmur.start();
  auto shares = make_voice_shares();
  auto audio = std::make_shared<FedAudio>();
  RunningSupervisor supervisor(murmur.port(), "bridge-write", shares, audio);
  ASSERT_TRUE(audio->wait_starts(1));
  ASSERT_TRUE(eventually([&] { return shares.stats->mumble_connected.load(); }));

  // Frozen, the server cannot end the connection itself; then the connection's sending side
  // breaks, and the next voice packet cannot be written.
  murmur.pause();
  ASSERT_EQ(voice_peers::break_sending(murmur.port()), 1);
  const auto broken_at = Clock::now();
  testing::ToneEncoder tone;
  audio->feed(tone.next());
  EXPECT_TRUE(eventually(
      [&] { return connection_log.count_starting("warning [mumble-client] writer task: ") == 1; }));
  EXPECT_TRUE(eventually(
      [&] {
        return log.count_starting(
                   "warning [mumble-client] error: stream write: Broken pipe (os error 32) \u2014 retry in "
                   "5s") == 1;
      },
      5s));
  EXPECT_FALSE(shares.stats->mumble_connected.load());

  murmur.resume();
  ASSERT_TRUE(audio->wait_starts(2));
  EXPECT_TRUE(eventually([&] { return shares.stats->mumble_connected.load(); }));
  // Long before nothing read for 30 s would have ended it.
  EXPECT_LT(Clock::now() - broken_at, read_idle_timeout);
  EXPECT_EQ(connection_log.count_starting("warning [mumble-client] writer task: "), 1u);
}

TEST(VoiceSession, AServerThatStopsReadingEndsTheConnectionAtTheWriteDeadline) {
  common::testing::ModuleLogCapture connection_log("embervale_mumble_bridge::mumble_client");
  common::testing::ModuleLogCapture log("embervale_mumble_bridge");
  std::atomic<Clock::time_point> stopped_reading{};
  std::atomic<bool> done = false;
  voice_peers::ScriptedServer server([&](voice_peers::ScriptedConnection& c, int index) {
    (void)c.read_frame();
    (void)c.read_frame();
    if (index > 0) return;
    c.write(voice_peers::frame_of(5, [] {
      proto::ServerSync sync;
      sync.set_session(7);
      return sync;
    }()));
    // From here on it reads nothing, but keeps sending: only the write deadline can see it.
    stopped_reading = Clock::now();
    for (auto until = Clock::now() + 20s; !done && Clock::now() < until;) {
      c.write(messages::ping_frame({0, 0}));
      std::this_thread::sleep_for(200ms);
    }
  });
  auto shares = make_voice_shares();
  auto audio = std::make_shared<FedAudio>();
  RunningSupervisor supervisor(server.port(), "bridge-stall", shares, audio, {.write_timeout = 1s});
  ASSERT_TRUE(audio->wait_starts(1));

  // Large voice packets, as fast as the connection takes them, until its buffers are full.
  const EncodedFrame packet(8000, 0x5A);
  const std::string ended =
      "warning [mumble-client] error: stream write: timed out after 1 s \u2014 retry in 5s";
  const bool ended_in_time = eventually(
      [&] {
        while (audio->offer(packet)) {
        }
        return log.count_starting(ended) == 1;
      },
      15s);
  done = true;
  ASSERT_TRUE(ended_in_time);
  // The buffers fill within moments; the write then waits its one second.
  EXPECT_LT(Clock::now() - stopped_reading.load(), 5s);
  EXPECT_EQ(connection_log.count_starting("warning [mumble-client] writer task: timed out after 1 s"), 1u);
  EXPECT_FALSE(shares.stats->mumble_connected.load());
  // Then the supervisor connects again, as after any failure.
  EXPECT_TRUE(server.wait_finished(2));
  EXPECT_TRUE(audio->wait_starts(2));
}

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// Lookups that the test answers: each counts its call, then blocks until the test releases it,
// for at most 40 s. Shared with the lookups' threads, which the bridge does not wait for.
class HeldLookups {
 public:
  ~HeldLookups() { release({}); }

  NameLookup lookup() const {
    return [state = m_state](const std::string&, std::uint16_t) -> Result<Endpoints> {
      std::unique_lock lock(state->mutex);
      ++state->calls;
      state->changed.wait_for(lock, 40s, [&] { return state->answer.has_value(); });
      if (!state->answer) return Error(ErrorKind::Transport, "no answer in 40 s");
      return *state->answer;
    };
  }
  // The running lookup and every later one answer `endpoints`.
  void release(Endpoints endpoints) {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->answer) m_state->answer = std::move(endpoints);
    m_state->changed.notify_all();
  }
  int calls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Endpoints> answer;
    int calls = 0;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The connection lines of the `n`th attempt to voice.test have been written.
bool attempts_started(const common::testing::ModuleLogCapture& log, std::size_t n) {
  return eventually([&] { return log.count_starting("info [mumble-client] connecting to voice.test:") == n; },
                    20s);
}

TEST(VoiceSession, StoppingDuringALookupThatTakes40SecondsWaitsForNoneAndNoSecondLookupStarts) {
  common::testing::ModuleLogCapture connection_log("embervale_mumble_bridge::mumble_client");
  common::testing::ModuleLogCapture log("embervale_mumble_bridge");
  HeldLookups lookups;
  auto shares = make_voice_shares();
  auto supervisor = std::make_unique<RunningSupervisor>(
      1, "bridge-stop", shares, std::make_shared<FedAudio>(),
      voice_peers::SupervisorOptions{
          .host = "voice.test", .lookup = lookups.lookup(), .connect_timeout = 2s});

  // The first attempt gives up at its deadline; the next one, 5 s later, waits on the same lookup.
  ASSERT_TRUE(attempts_started(connection_log, 2));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log.count_starting("warning [mumble-client] error: connect voice.test:1 \u2014 retry in 5s"), 1u);
  EXPECT_EQ(lookups.calls(), 1);
  const auto stopping = Clock::now();
  supervisor.reset();
  EXPECT_LT(Clock::now() - stopping, 5s);
  EXPECT_EQ(lookups.calls(), 1);
}

TEST(VoiceSession, AnAttemptWaitsOnTheLookupAnEarlierOneLeftRunningAndConnectsWithItsAnswer) {
  common::testing::ModuleLogCapture connection_log("embervale_mumble_bridge::mumble_client");
  voice_peers::Murmur murmur;
  murmur.start();
  HeldLookups lookups;
  auto shares = make_voice_shares();
  auto audio = std::make_shared<FedAudio>();
  RunningSupervisor supervisor(murmur.port(), "bridge-join", shares, audio,
                               {.host = "voice.test", .lookup = lookups.lookup(), .connect_timeout = 2s});

  ASSERT_TRUE(attempts_started(connection_log, 2));
  std::this_thread::sleep_for(500ms);
  lookups.release({loopback(murmur.port())});
  ASSERT_TRUE(audio->wait_starts(1));
  EXPECT_TRUE(eventually([&] { return shares.stats->mumble_connected.load(); }));
  EXPECT_EQ(lookups.calls(), 1);
}

TEST(VoiceSession, ALookupThatAnswersAfterTheDeadlineIsDroppedAndTheNextAttemptLooksUpAgain) {
  common::testing::ModuleLogCapture log("embervale_mumble_bridge");
  voice_peers::Murmur murmur;
  murmur.start();
  // Where the late answer points: nothing may ever connect there.
  voice_peers::ScriptedServer elsewhere([](voice_peers::ScriptedConnection&, int) {});
  constexpr std::chrono::seconds deadline(1);
  auto lookups = std::make_shared<std::atomic<int>>(0);
  NameLookup lookup = [lookups, late = loopback(elsewhere.port()), good = loopback(murmur.port()),
                       answered_at = deadline + 1s](const std::string&, std::uint16_t) -> Result<Endpoints> {
    if (lookups->fetch_add(1) > 0) return Endpoints{good};
    std::this_thread::sleep_for(answered_at);
    return Endpoints{late};
  };
  auto shares = make_voice_shares();
  auto audio = std::make_shared<FedAudio>();
  const auto started = Clock::now();
  RunningSupervisor supervisor(
      murmur.port(), "bridge-lookup", shares, audio,
      {.host = "voice.test", .lookup = std::move(lookup), .connect_timeout = deadline});

  const std::string failed =
      "warning [mumble-client] error: connect voice.test:" + std::to_string(murmur.port()) +
      " \u2014 retry in 5s";
  ASSERT_TRUE(eventually([&] { return log.count_starting(failed) == 1; }, 15s));
  EXPECT_GE(Clock::now() - started, deadline - 500ms);
  EXPECT_LE(Clock::now() - started, deadline + 1s);
  // The next attempt, five seconds later, finds the first lookup ended, asks again and connects.
  ASSERT_TRUE(audio->wait_starts(1));
  EXPECT_TRUE(eventually([&] { return shares.stats->mumble_connected.load(); }));
  EXPECT_GE(Clock::now() - started, deadline + retry_delay);
  EXPECT_EQ(lookups->load(), 2);
  EXPECT_EQ(elsewhere.accepted(), 0);
  EXPECT_EQ(log.count_starting("warning [mumble-client] error:"), 1u);
}

TEST(VoiceSession, AHandshakeThatEndsAsTheDeadlinePassesLeavesTheConnectionUp) {
  common::testing::ModuleLogCapture log("embervale_mumble_bridge");
  std::atomic<RunningSupervisor*> running = nullptr;
  std::atomic<bool> pinged = false;
  voice_peers::ScriptedServer server(
      [&](voice_peers::ScriptedConnection& c, int index) {
        if (index > 0) return;
        const auto version = c.read_frame();
        const auto auth = c.read_frame();
        if (!version || !auth) return;
        c.write(voice_peers::frame_of(5, [] {
          proto::ServerSync sync;
          sync.set_session(7);
          return sync;
        }()));
        // The first ping leaves five seconds into the connection.
        for (auto frame = c.read_frame(8s); frame; frame = c.read_frame(8s)) {
          if (frame->type != 3) continue;
          pinged = true;
          break;
        }
        c.close_notify();
      },
      [&](int index) {
        if (index > 0) return;
        // The server's part of the handshake leaves just before the connection's deadline, and
        // the connection's one thread is held until just after it: the handshake's end and the
        // deadline are there for it at the same time.
        const auto accepted = Clock::now();
        std::this_thread::sleep_until(accepted + default_connect_timeout - 400ms);
        running.load()->hold_threads(800ms);
        std::this_thread::sleep_until(accepted + default_connect_timeout - 100ms);
      });
  auto shares = make_voice_shares();
  auto audio = std::make_shared<FedAudio>();
  RunningSupervisor supervisor(server.port(), "bridge-turn", shares, audio, {.threads = 1});
  running = &supervisor;
  ASSERT_TRUE(server.wait_finished(1, 25s));
  EXPECT_TRUE(pinged) << "the connection did not last to its first ping";
  EXPECT_EQ(log.count_starting("warning [mumble-client] error:"), 0u);
}

}  // namespace
}  // namespace embervale_mumble_bridge::mumble_client
