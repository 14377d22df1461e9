// Voice from one real bridge to another through the real murmurd and a private PulseAudio
// daemon: a tone played into bridge A's microphone comes out of bridge B's speakers on the side
// and at the level that A's position gives, and the device routes list and switch the daemon's
// null sinks by name.
#include "e2e_support.h"
#include "voice_peers.h"

#include "platform/testing/pulse_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::PulseFixture;

// A's tone is a sine at half of full scale: about 0.35 RMS where it is heard at full gain.
constexpr double heard = 0.05;
constexpr double silent = 0.005;

struct Levels {
  double left;
  double right;
};

class TwoBridges : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both bridges capture "mic.monitor" and play into "spk"; only A is ever unmuted, so B's
    // microphone sends nothing and A's speakers get nothing.
    pulse.set_default_source("mic.monitor");
    pulse.set_default_sink("spk");
    murmur.start();
    a.emplace(bridge_options("bridge-a"));
    b.emplace(bridge_options("bridge-b"));
    for (auto* br : {&*a, &*b}) {
      ASSERT_TRUE(br->wait_for_log("\u2713 ServerSync")) << br->log();
      ASSERT_TRUE(br->wait_for_log("mic capture task started")) << br->log();
    }
    a_http.emplace(a->port());
    b_http.emplace(b->port());
    post(*b_http, "/pos", pos(0, 0, 0, 0));
    pulse.play_tone("mic", 440, 120);
  }

  e2e::Bridge::Options bridge_options(const std::string& user) {
    return {.args = voice_peers::voice_args(murmur.port(), user), .env = pulse.env()};
  }

  static std::string pos(float x, float y, float z, float yaw) {
    return json{{"x", x}, {"y", y}, {"z", z}, {"yaw", yaw}}.dump();
  }

  static json post(e2e::HttpClient& http, std::string_view path, const std::string& body) {
    auto res = http.post_json(path, body);
    EXPECT_EQ(res.result_int(), 200) << path << ": " << res.body();
    return res.body().empty() ? json() : json::parse(res.body());
  }

  static json get(e2e::HttpClient& http, std::string_view path) {
    auto res = http.request(e2e::http::verb::get, path);
    EXPECT_EQ(res.result_int(), 200) << path << ": " << res.body();
    return json::parse(res.body());
  }

  // What `source` hears over one second, after a pause for the change before to arrive.
  Levels heard_on(const std::string& source) {
    std::this_thread::sleep_for(600ms);
    const auto rms = platform::testing::rms_per_channel(pulse.record(source, 1.0));
    return {rms.at(0), rms.at(1)};
  }

  // The loudest channel of `source` once it has gone quiet, or after four seconds: voice that
  // queued up while a stream was replaced still plays out first.
  double quiet_on(const std::string& source) {
    double loudest = 1.0;
    for (int i = 0; i < 4 && loudest >= silent; ++i) {
      const auto level = heard_on(source);
      loudest = std::max(level.left, level.right);
    }
    return loudest;
  }

  PulseFixture pulse{{{"mic"}, {"spk"}, {"alt"}}};
  voice_peers::Murmur murmur;
  std::optional<e2e::Bridge> a;
  std::optional<e2e::Bridge> b;
  std::optional<e2e::HttpClient> a_http;
  std::optional<e2e::HttpClient> b_http;
};

TEST_F(TwoBridges, ToneIsPlacedByDistanceAndBearing) {
  // Muted, as every bridge starts: nothing reaches B.
  post(*a_http, "/pos", pos(100, 0, 0, 0));
  EXPECT_LT(quiet_on("spk.monitor"), silent);

  // 100 units to B's right (B faces +y): full gain, right channel only.
  post(*a_http, "/audio/settings", R"({"mute_input": false})");
  auto level = heard_on("spk.monitor");
  EXPECT_GT(level.right, heard) << level.right;
  EXPECT_LT(level.left, level.right / 20) << level.left << " " << level.right;

  // To the left, and B turned round to face -y: the same talker is now on B's right.
  post(*a_http, "/pos", pos(-100, 0, 0, 0));
  level = heard_on("spk.monitor");
  EXPECT_GT(level.left, heard);
  EXPECT_LT(level.right, level.left / 20) << level.left << " " << level.right;
  post(*b_http, "/pos", pos(0, 0, 0, 3.14159265f));
  level = heard_on("spk.monitor");
  EXPECT_GT(level.right, heard);
  EXPECT_LT(level.left, level.right / 20) << level.left << " " << level.right;
  post(*b_http, "/pos", pos(0, 0, 0, 0));

  // Beyond A's voice range of 2100: silent. With a range of 5000, audible at 3000 but quieter.
  post(*a_http, "/pos", pos(2200, 0, 0, 0));
  EXPECT_LT(quiet_on("spk.monitor"), silent);
  post(*a_http, "/audio/voice-range", R"({"range_units": 5000})");
  post(*a_http, "/pos", pos(3000, 0, 0, 0));
  const auto far = heard_on("spk.monitor");
  post(*a_http, "/pos", pos(100, 0, 0, 0));
  const auto near = heard_on("spk.monitor");
  EXPECT_GT(far.right, silent * 2);
  // (1 − (3000 − 210) / (5000 − 210))² ≈ 0.174 of the full gain.
  EXPECT_NEAR(far.right / near.right, 0.174, 0.06) << far.right << " " << near.right;

  // Muted again: silent once the queue has drained.
  post(*a_http, "/audio/settings", R"({"mute_input": true})");
  EXPECT_LT(quiet_on("spk.monitor"), silent);

  const json sent = get(*a_http, "/audio/diag");
  const json received = get(*b_http, "/audio/diag");
  EXPECT_GT(sent["voice_packets_sent"].get<std::uint64_t>(), 100u) << sent.dump();
  EXPECT_GT(received["voice_packets_recv"].get<std::uint64_t>(), 100u) << received.dump();
  for (const json& d : {sent, received}) {
    EXPECT_EQ(d["capture_ok"], true) << d.dump();
    EXPECT_EQ(d["playback_ok"], true) << d.dump();
    EXPECT_EQ(d["mumble_connected"], true) << d.dump();
    EXPECT_EQ(d["current_input_device"], "mic.monitor") << d.dump();
    EXPECT_EQ(d["current_output_device"], "spk") << d.dump();
  }
  EXPECT_TRUE(sent["last_sent_age_ms"].is_number());
  EXPECT_TRUE(received["last_recv_age_ms"].is_number());
}

TEST_F(TwoBridges, DeviceRoutesListAndSwitchTheSinksByName) {
  const json devices = get(*b_http, "/audio/devices");
  EXPECT_EQ(devices, json::parse(R"({"input_current": "mic.monitor",
      "input_devices": ["mic.monitor", "spk.monitor", "alt.monitor"],
      "output_current": "spk", "output_devices": ["mic", "spk", "alt"]})"));

  post(*a_http, "/pos", pos(100, 0, 0, 0));
  post(*a_http, "/audio/settings", R"({"mute_input": false})");
  EXPECT_EQ(post(*b_http, "/audio/device", R"({"kind": "output", "name": "alt"})"),
            json::parse(R"({"ok": true, "error": null, "selected": "alt"})"));
  const auto on_alt = heard_on("alt.monitor");
  EXPECT_GT(on_alt.right, heard);
  EXPECT_LT(quiet_on("spk.monitor"), silent);
  // The list still names the system default; the diagnostics name the device in use.
  EXPECT_EQ(get(*b_http, "/audio/devices")["output_current"], "spk");
  EXPECT_EQ(get(*b_http, "/audio/diag")["current_output_device"], "alt");

  // A failed switch keeps the device in use and shows its text.
  EXPECT_EQ(post(*b_http, "/audio/device", R"({"kind": "output", "name": "nope"})"),
            json::parse(R"({"ok": false, "error": "output device 'nope' not found", "selected": null})"));
  const json diag = get(*b_http, "/audio/diag");
  EXPECT_EQ(diag["playback_error"], "output device 'nope' not found");
  EXPECT_EQ(diag["playback_ok"], true);
  EXPECT_GT(heard_on("alt.monitor").right, heard);

  // A's microphone moved to a source that hears nothing (A's own, silent speakers): B goes quiet.
  EXPECT_EQ(post(*a_http, "/audio/device", R"({"kind": "input", "name": "spk.monitor"})"),
            json::parse(R"({"ok": true, "error": null, "selected": "spk.monitor"})"));
  EXPECT_EQ(get(*a_http, "/audio/devices")["input_current"], "spk.monitor");
  EXPECT_LT(quiet_on("alt.monitor"), silent);
}

TEST_F(TwoBridges, CtrlCAndSigtermEndBridgesWhoseStreamsAreLive) {
  // A sends and B plays: both have capture and playback running and callbacks in flight.
  post(*a_http, "/pos", pos(100, 0, 0, 0));
  post(*a_http, "/audio/settings", R"({"mute_input": false})");
  EXPECT_GT(heard_on("spk.monitor").right, heard);
  post(*a_http, "/talking", R"({"formids": [7, 8]})");
  post(*b_http, "/talking", R"({"formids": [9]})");

  a->interrupt();
  ::kill(b->pid(), SIGTERM);
  for (auto* br : {&*a, &*b}) {
    SCOPED_TRACE(br->tag());
    EXPECT_EQ(br->wait(), 0) << br->log();
    const auto log = br->log();
    EXPECT_NE(log.find("shutdown signal received"), std::string::npos);
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    // Nobody is talking any more.
    EXPECT_EQ(e2e::peek(br->talking_block_name(), 88)[0][8], 0);
  }
}

}  // namespace
