// The spatial mix: gains by distance against the talker's range and panning by bearing against
// the listener's heading, against worked figures, and the rules of the talkers' queues.
#include "voice/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace embervale_mumble_bridge::voice {
namespace {

using Position = std::array<float, 3>;

struct Fixture {
  std::shared_ptr<Locked<std::optional<ListenerPose>>> listener =
      std::make_shared<Locked<std::optional<ListenerPose>>>();
  Mixer mixer{listener};
  std::vector<float> left = std::vector<float>(480);
  std::vector<float> right = std::vector<float>(480);

  bool mix() { return mixer.mix_into_output(left, right); }
  std::size_t queued(std::uint32_t session) {
    return mixer.with_speakers([&](auto& table) { return table.at(session).samples.size(); });
  }
};

TEST(Mixer, GainsByDistanceAndBearing) {
  constexpr float half_pi = std::numbers::pi_v<float> / 2;
  const double centred = std::sqrt(0.5);
  struct Case {
    const char* name;
    std::optional<ListenerPose> listener;
    std::optional<Position> position;
    std::optional<float> range;
    double left;
    double right;
  };
  const ListenerPose origin{0, 0, 0, 0};
  const Case cases[] = {
      {"no talker position", origin, std::nullopt, std::nullopt, 1.0, 1.0},
      {"no listener yet", std::nullopt, Position{5000, 0, 0}, std::nullopt, 1.0, 1.0},
      {"at the listener's place", ListenerPose{10, 20, 30, 1.0f}, Position{10, 20, 30}, std::nullopt, centred,
       centred},
      {"right of a listener facing +y", origin, Position{100, 0, 0}, std::nullopt, 0.0, 1.0},
      {"left of a listener facing +y", origin, Position{-100, 0, 0}, std::nullopt, 1.0, 0.0},
      {"ahead", origin, Position{0, 100, 0}, std::nullopt, centred, centred},
      {"behind", origin, Position{0, -100, 0}, std::nullopt, centred, centred},
      {"right of a listener facing +x", ListenerPose{0, 0, 0, half_pi}, Position{0, -100, 0}, std::nullopt,
       0.0, 1.0},
      {"halfway out: a quarter", origin, Position{0, 1155, 0}, std::nullopt, 0.25 * centred, 0.25 * centred},
      {"at the range: silent", origin, Position{0, 2100, 0}, std::nullopt, 0.0, 0.0},
      {"just inside it, below the threshold", origin, Position{0, 2085, 0}, std::nullopt, 0.0, 0.0},
      {"range 10000: the inner radius is capped at 210", origin, Position{500, 0, 0}, 10000.0f, 0.0,
       std::pow(1.0 - 290.0 / 9790.0, 2)},
      {"range 100: inner radius 10", origin, Position{0, 55, 0}, 100.0f, 0.25 * centred, 0.25 * centred},
      {"straight above is centred", origin, Position{0, 0, 50}, std::nullopt, centred, centred},
      {"a range 5000 talker at 3000", origin, Position{0, 3000, 0}, 5000.0f,
       std::pow(1.0 - 2790.0 / 4790.0, 2) * centred, std::pow(1.0 - 2790.0 / 4790.0, 2) * centred},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.listener->store(c.listener);
    // Half scale, so that each output value is half the gain.
    f.mixer.add_received(1, std::vector<std::int16_t>(480, 16384), c.position, c.range);
    EXPECT_EQ(f.mix(), c.left != 0.0 || c.right != 0.0);
    EXPECT_NEAR(f.left[0] * 2.0, c.left, 1e-5);
    EXPECT_NEAR(f.right[0] * 2.0, c.right, 1e-5);
    EXPECT_NEAR(f.left[479] * 2.0, c.left, 1e-5);
    // Heard or silent, the queue drained by what was mixed.
    EXPECT_EQ(f.queued(1), 0u);
  }
}

TEST(Mixer, SumsClampAndShortQueuesEndEarly) {
  Fixture f;
  f.mixer.add_received(1, std::vector<std::int16_t>(480, 24000), std::nullopt, std::nullopt);
  f.mixer.add_received(2, std::vector<std::int16_t>(300, 24000), std::nullopt, std::nullopt);
  f.mixer.add_received(3, std::vector<std::int16_t>(200, -32768), std::nullopt, std::nullopt);
  f.mix();
  // 24000 + 24000 - 32768 over 32768 for the first 200 values, then two full-gain talkers
  // clipped to 1, then one alone.
  EXPECT_NEAR(f.left[0], (24000.0 + 24000.0 - 32768.0) / 32768.0, 1e-6);
  EXPECT_EQ(f.left[200], 1.0f);
  EXPECT_EQ(f.right[299], 1.0f);
  EXPECT_NEAR(f.left[300], 24000.0 / 32768.0, 1e-6);
  EXPECT_EQ(f.queued(2), 0u);
  // Every queue ran dry: nobody is heard and both buffers are silence again.
  EXPECT_FALSE(f.mix());
  EXPECT_TRUE(std::all_of(f.left.begin(), f.left.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::all_of(f.right.begin(), f.right.end(), [](float v) { return v == 0.0f; }));
}

TEST(Mixer, AQueueMixesInOrderAcrossTheEndOfItsStorage) {
  Fixture f;
  // 100 zeros at the end of the ring's storage, then 480 rising samples that wrap past it.
  f.mixer.add_received(1, std::vector<std::int16_t>(47900, 0), std::nullopt, std::nullopt);
  f.mixer.with_speakers([](auto& table) { table.at(1).samples.pop(47800); });
  std::vector<std::int16_t> rising(480);
  for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<std::int16_t>(i * 16);
  f.mixer.add_received(1, rising, std::nullopt, std::nullopt);
  ASSERT_TRUE(f.mix());
  for (std::size_t j = 0; j < f.left.size(); ++j) {
    const float expected = j < 100 ? 0.0f : static_cast<float>(rising[j - 100]) / 32768.0f;
    ASSERT_EQ(f.left[j], expected) << "frame " << j;
    ASSERT_EQ(f.right[j], expected) << "frame " << j;
  }
  EXPECT_EQ(f.queued(1), 100u);
}

TEST(Mixer, QueuesHoldTheNewestSecondAndKeepTheLastValidRange) {
  Fixture f;
  // 1.5 s in packets of 2880, as while output is muted: the newest 48000 stay, oldest first.
  std::int16_t next = 0;
  for (int p = 0; p < 25; ++p) {
    std::vector<std::int16_t> packet(2880);
    for (auto& s : packet) s = next++;
    f.mixer.add_received(1, packet, std::nullopt, std::nullopt);
  }
  f.mixer.with_speakers([&](auto& table) {
    const auto& q = table.at(1).samples;
    ASSERT_EQ(q.size(), speaker_queue_limit);
    EXPECT_EQ(q[0], static_cast<std::int16_t>(25 * 2880 - 48000));
    EXPECT_EQ(q[47999], static_cast<std::int16_t>(25 * 2880 - 1));
  });
  const Position far{0, 3000, 0};
  f.listener->store(ListenerPose{0, 0, 0, 0});
  for (const float r : {50000.0f, -5.0f, 0.0f, std::nanf(""), INFINITY}) {
    f.mixer.add_received(2, {}, far, r);
  }
  f.mixer.with_speakers([&](auto& table) { EXPECT_EQ(table.at(2).range, max_speaker_range); });
  // One sample larger than a whole queue keeps only its tail.
  std::vector<std::int16_t> huge(60000);
  huge.back() = 99;
  f.mixer.add_received(3, huge, std::nullopt, std::nullopt);
  f.mixer.with_speakers([&](auto& table) {
    EXPECT_EQ(table.at(3).samples.size(), speaker_queue_limit);
    EXPECT_EQ(table.at(3).samples[47999], 99);
  });
}

}  // namespace
}  // namespace embervale_mumble_bridge::voice
