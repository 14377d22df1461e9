// The device, diagnostics and health routes through the router, with the fake device layer
// and the contexts a voice connection publishes.
#include "fake_audio_host.h"
#include "mumble_client/audio_paths.h"
#include "router.h"
#include "state_fixture.h"
#include "voice/capture.h"
#include "voice/playback.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace embervale_mumble_bridge {
namespace {

namespace http = boost::beast::http;
namespace audio = platform::audio;
using router::Request;
using router::Response;
using testing::FakeAudioHost;
using testing::FakeDevice;
using testing::FakeHostSetup;
using Json = nlohmann::ordered_json;

// The port given to the router, matching the Host header that send() sets.
constexpr std::uint16_t port = 19999;

// Three inputs, one of them unnamed, and three outputs, with "Broken" failing to build its stream
// with "device busy". The listing test shows the trailing 0 and 3 giving Built-in Mic and Speakers
// as the defaults.
FakeHostSetup two_of_each() {
  const audio::DeviceConfig stereo{2, 48000, audio::SampleFormat::F32};
  return {{
              FakeDevice{.name = "Built-in Mic", .input = true, .config = stereo},
              FakeDevice{.name = std::nullopt, .input = true, .config = stereo},
              FakeDevice{.name = "USB Mic", .input = true, .config = stereo},
              FakeDevice{.name = "Speakers", .output = true, .config = stereo},
              FakeDevice{.name = "Headphones", .output = true, .config = stereo},
              FakeDevice{.name = "Broken", .output = true, .config = stereo, .build_error = "device busy"},
          },
          0,
          3};
}

class DeviceRoutes : public ::testing::Test {
 protected:
  // The router reads time through a lambda returning m_now, so tests set the clock directly.
  // m_router is declared after m_host and m_now, so both exist when it is built.
  explicit DeviceRoutes(FakeHostSetup setup = two_of_each())
      : m_host(std::make_shared<FakeAudioHost>(std::move(setup))),
        m_router({m_state.shared_app(), m_host, [this] { return m_now; }}, port) {}

  // The Content-Type and Host headers are set on every request, and prepare_payload sets
  // Content-Length from the body. Every request is checked never to be both one answered without a
  // body and one that blocks.
  Response send(http::verb method, std::string target, std::string body = {}) {
    Request req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:19999");
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    EXPECT_FALSE(m_router.answer_without_body(req) && m_router.blocks(req));
    return m_router.respond(req);
  }
  Json get(std::string target) {
    const Response res = send(http::verb::get, std::move(target));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    return Json::parse(res.body());
  }
  // Switch refusals still come back with status 200; success or failure is in the reply's "ok"
  // field.
  Json select(std::string body) {
    const Response res = send(http::verb::post, "/audio/device", std::move(body));
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return Json::parse(res.body());
  }
  // What a voice connection does once its capture and playback open.
  void connect() {
    mumble_client::DeviceAudioPaths paths(m_host);
    const auto shares = m_state.app().voice;
    auto capture = paths.start_capture(m_io.get_executor(), shares);
    ASSERT_TRUE(capture) << capture.error().message();
    // The capture's frame receiver is kept alive in m_frames; the queue test shows that a receiver
    // going away fails its senders.
    m_frames.emplace(std::move(capture->frames));
    shares.capture_context->store(capture->context);
    auto playback = paths.start_playback(std::make_shared<voice::Mixer>(shares.listener), shares);
    ASSERT_TRUE(playback) << playback.error().message();
    shares.stats->playback_ok.store(true);
    shares.playback_context->store(*playback);
  }
  // Counts streams on that device that were started and not yet destroyed, which tells whether a
  // switch stopped the stream it replaced.
  std::size_t live_streams(std::string_view device) {
    const auto all = m_host->streams();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& s) {
      return s.device == device && s.started && !s.destroyed;
    }));
  }

  testing::StateFixture m_state;
  std::shared_ptr<FakeAudioHost> m_host;
  std::uint64_t m_now = 0;
  router::Router m_router;
  // The encoder task never runs: nothing here drives the microphone.
  boost::asio::io_context m_io;
  std::optional<bounded_queue::Receiver<mumble_client::EncodedFrame>> m_frames;
};

// An empty setup: no devices and no defaults.
class NoDevices : public DeviceRoutes {
 protected:
  NoDevices() : DeviceRoutes(FakeHostSetup{}) {}
};

// Listing fails with "connection refused", while the default devices still answer.
class UnlistedDevices : public DeviceRoutes {
 protected:
  UnlistedDevices()
      : DeviceRoutes([] {
          auto s = two_of_each();
          s.enumeration_error = "connection refused";
          return s;
        }()) {}
};

TEST_F(NoDevices, ListIsEmptyAndSwitchesNeedAConnection) {
  EXPECT_EQ(get("/audio/devices").dump(),
            R"({"input_current":null,"input_devices":[],"output_current":null,"output_devices":[]})");
  EXPECT_EQ(select(R"({"kind":"input"})").dump(),
            R"({"ok":false,"error":"capture not initialized","selected":null})");
  EXPECT_EQ(select(R"({"kind":"output","name":"x"})").dump(),
            "{\"ok\":false,\"error\":\"playback not initialized \u2014 ning\u00fan output "
            "respondi\u00f3\",\"selected\":null}");
}

TEST_F(UnlistedDevices, AFailedListingGivesEmptyListsBesideTheDefaults) {
  EXPECT_EQ(
      get("/audio/devices").dump(),
      R"({"input_current":"Built-in Mic","input_devices":[],"output_current":"Speakers","output_devices":[]})");
}

// The unnamed input is left out of the list.
TEST_F(DeviceRoutes, ListsReadableNamesAndTheDevicesInUse) {
  EXPECT_EQ(get("/audio/devices").dump(),
            R"({"input_current":"Built-in Mic","input_devices":["Built-in Mic","USB Mic"],)"
            R"("output_current":"Speakers","output_devices":["Speakers","Headphones","Broken"]})");
  connect();
  EXPECT_EQ(select(R"({"kind":"input","name":"USB Mic"})").dump(),
            R"({"ok":true,"error":null,"selected":"USB Mic"})");
  // The body may also be a two-element array of kind and name.
  EXPECT_EQ(select(R"(["output","Headphones"])").dump(),
            R"({"ok":true,"error":null,"selected":"Headphones"})");
  const Json list = get("/audio/devices");
  EXPECT_EQ(list["input_current"], "USB Mic");
  // The speakers' entry is always the system's default; the diagnostics show the open one.
  EXPECT_EQ(list["output_current"], "Speakers");
  const Json diag = get("/audio/diag");
  EXPECT_EQ(diag["current_input_device"], "USB Mic");
  EXPECT_EQ(diag["current_output_device"], "Headphones");
  // The replaced streams stopped with their release.
  EXPECT_EQ(live_streams("Built-in Mic"), 0u);
  EXPECT_EQ(live_streams("Speakers"), 0u);
  EXPECT_EQ(live_streams("USB Mic"), 1u);
  EXPECT_EQ(live_streams("Headphones"), 1u);
}

// Refusals: kind matches by exact case, and so do names; an output's name is not found among
// inputs; and a build error's text is passed through as is.
TEST_F(DeviceRoutes, SwitchRefusalsLeaveTheRunningDevices) {
  connect();
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"kind":"Input"})", "kind must be 'input' or 'output'"},
      {R"({"kind":"speakers","name":"Speakers"})", "kind must be 'input' or 'output'"},
      {R"({"kind":"input","name":"Speakers"})", "input device 'Speakers' not found"},
      {R"({"kind":"input","name":"usb mic"})", "input device 'usb mic' not found"},
      {R"({"kind":"output","name":"Broken"})", "device busy"},
      {R"({"kind":"output","name":"Nowhere"})", "output device 'Nowhere' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Json reply = select(c.body);
    EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}, {"selected", nullptr}}));
  }
  const Json diag = get("/audio/diag");
  // Only the failed output switch leaves a trace; the flag keeps its value.
  EXPECT_EQ(diag["playback_error"], "output device 'Nowhere' not found");
  EXPECT_EQ(diag["playback_ok"], true);
  EXPECT_EQ(diag["current_input_device"], "Built-in Mic");
  EXPECT_EQ(diag["current_output_device"], "Speakers");
  EXPECT_EQ(live_streams("Built-in Mic"), 1u);
  EXPECT_EQ(live_streams("Speakers"), 1u);

  // An empty or null name is the default; a success clears the error.
  EXPECT_EQ(select(R"({"kind":"output","name":""})")["selected"], "Speakers");
  EXPECT_EQ(select(R"({"kind":"input","name":null})")["selected"], "Built-in Mic");
  EXPECT_EQ(get("/audio/diag")["playback_error"], nullptr);
}

// Malformed bodies are refused with 422 and a message naming what is wrong. The array form needs
// exactly two elements, and a repeated key is refused.
TEST_F(DeviceRoutes, RefusedBodiesAndWhereTheyRun) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"name":"USB Mic"})", "missing field `kind`"},
      {R"(["input"])", "invalid length 1, expected struct SelectDeviceReq with 2 elements"},
      {R"({"kind":"input","kind":"output"})", "duplicate field `kind`"},
      {R"({"kind":1})", "kind: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = send(http::verb::post, "/audio/device", c.body);
    EXPECT_EQ(res.result_int(), 422);
    EXPECT_NE(res.body().find(c.text), std::string::npos) << res.body();
  }
  // GET and HEAD on /audio/devices and POST /audio/device block; diagnostics, health and a POST to
  // /audio/devices do not.
  const auto blocks = [&](http::verb method, std::string target) {
    Request req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:19999");
    req.set(http::field::content_type, "application/json");
    return m_router.blocks(req);
  };
  EXPECT_TRUE(blocks(http::verb::get, "/audio/devices"));
  EXPECT_TRUE(blocks(http::verb::head, "/audio/devices"));
  EXPECT_TRUE(blocks(http::verb::post, "/audio/device"));
  EXPECT_FALSE(blocks(http::verb::get, "/audio/diag"));
  EXPECT_FALSE(blocks(http::verb::get, "/health"));
  EXPECT_FALSE(blocks(http::verb::post, "/audio/devices"));
  const Response head = send(http::verb::head, "/audio/devices");
  EXPECT_TRUE(head.body().empty());
  // HEAD sends no body, but its Content-Length is not "0".
  EXPECT_NE(head[http::field::content_length], "0");
}

TEST_F(NoDevices, StatusRoutesAtStartUp) {
  EXPECT_EQ(
      get("/audio/diag").dump(),
      R"({"capture_ok":false,"playback_ok":false,"playback_error":null,"mumble_connected":false,)"
      R"("voice_packets_sent":0,"voice_packets_recv":0,"last_sent_age_ms":null,"last_recv_age_ms":null,)"
      R"("current_input_device":null,"current_output_device":null,)"
      R"("settings":{"mute_input":true,"mute_output":false,"gain_input":1.0,"gain_output":1.0}})");
  EXPECT_EQ(get("/audio/mic_level").dump(), R"({"level":0.0})");
  EXPECT_EQ(get("/health").dump(),
            R"({"bridge":"ok","last_pos_age_ms":null,"last_talking_age_ms":null,"uptime_secs":0})");
}

// last_sent_ms 5000 is later than m_now 4000, yet the age reads 0 rather than going negative.
// last_recv_ms 1000 gives 4000 − 1000 = 3000.
TEST_F(NoDevices, AgesLevelsAndAClockSetBack) {
  auto& stats = *m_state.app().voice.stats;
  stats.last_sent_ms = 5000;
  stats.last_recv_ms = 1000;
  stats.voice_packets_sent = 7;
  m_now = 4000;
  Json diag = get("/audio/diag");
  EXPECT_EQ(diag["last_sent_age_ms"], 0);
  EXPECT_EQ(diag["last_recv_age_ms"], 3000);
  EXPECT_EQ(diag["voice_packets_sent"], 7);

  struct Level {
    std::uint32_t cell;
    std::string reply;
  };
  // The level cell holds thousandths: 437 reads as 0.437 and 1000 as 1.0.
  for (const auto& [cell, reply] : {Level{437, R"({"level":0.437})"}, Level{1000, R"({"level":1.0})"}}) {
    m_state.app().voice.mic_level->store(cell);
    const Response res = send(http::verb::get, "/audio/mic_level");
    EXPECT_EQ(res.body(), reply);
  }

  // last_pos is set from Clock::now() rather than from m_now, so its age is only checked within a
  // range.
  m_state.app().last_pos->store(Clock::now() - std::chrono::milliseconds(1500));
  const Json health = get("/health");
  EXPECT_GE(health["last_pos_age_ms"], 1500);
  EXPECT_LT(health["last_pos_age_ms"], 60000);
  EXPECT_EQ(health["last_talking_age_ms"], nullptr);
}

}  // namespace
}  // namespace embervale_mumble_bridge
