// The real bridge binary's voice connection against the real murmurd on loopback and against a
// scripted TLS server for the ends murmurd never produces.
#include "e2e_support.h"
#include "mumble_client/messages.h"
#include "mumble_client/mumble.pb.h"
#include "voice_peers.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;
using voice_peers::Bytes;
using voice_peers::Frame;
namespace proto = embervale_mumble_bridge::mumble_client::proto;
using Clock = std::chrono::steady_clock;

using voice_peers::voice_args;

// A bridge whose log must hold no sanitizer report when it goes: the connection's threads run
// in the child, where a report would otherwise go unseen.
class VoiceBridge : public e2e::Bridge {
 public:
  using e2e::Bridge::Bridge;
  // The derived destructor body runs before e2e::Bridge's own destructor, so log() can still be
  // read here. A "Sanitizer" or "runtime error" line anywhere in the child's log fails whichever
  // test owned this bridge, and the whole log is printed with the failure.
  ~VoiceBridge() {
    const std::string text = log();
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
  }
};

// Builds the bridge's arguments from voice_args for the given port, user and host, which defaults
// to loopback. The env entries are passed to the child as given; the tests that need the bridge's
// debug lines use them to set SPDLOG_LEVEL.
VoiceBridge voice_bridge(std::uint16_t port, const std::string& user, std::vector<std::string> env = {},
                         const std::string& host = "127.0.0.1") {
  return VoiceBridge({.args = voice_args(port, user, host), .env = std::move(env)});
}

// Kills murmurd while the bridge is connected and starts it again on the same port and folder. It
// then checks that exactly one read error and two connects were logged, and that the second
// ServerSync came no sooner than the 5 s retry allows.
TEST(VoiceE2e, ConnectsToMurmurAndReconnectsFiveSecondsAfterItDies) {
  voice_peers::Murmur murmur;
  murmur.start();
  auto bridge = voice_bridge(murmur.port(), "bridge-a");
  ASSERT_TRUE(bridge.wait_for_log("[mumble-client] \u2713 ServerSync \u2014 session=")) << bridge.log();
  const auto log = bridge.log();
  EXPECT_NE(log.find("connecting to 127.0.0.1:" + std::to_string(murmur.port()) + " as bridge-a"),
            std::string::npos);
  EXPECT_NE(log.find("[mumble-client] TLS handshake OK"), std::string::npos);
  EXPECT_NE(log.find("user: session="), std::string::npos);
  // No audio device layer: no microphone task, nothing sent.
  EXPECT_NE(log.find("capture init failed"), std::string::npos);
  EXPECT_EQ(log.find("mic capture task started"), std::string::npos);

  // SIGKILL ends murmurd without a TLS close, so the bridge sees a read error rather than a normal
  // disconnect.
  murmur.kill();
  ASSERT_TRUE(bridge.wait_for_log("[mumble-client] error: stream read: ")) << bridge.log();
  const auto failed_at = Clock::now();
  EXPECT_TRUE(bridge.wait_for_log(" \u2014 retry in 5s"));
  murmur.start();
  ASSERT_TRUE(bridge.wait_for_log("\u2713 ServerSync", 12s));
  // The first ServerSync is already in the log, so this loop counts lines until the second one,
  // from the reconnection, appears or 12 s pass.
  const auto deadline = Clock::now() + 12s;
  while (bridge.count_in_log("\u2713 ServerSync") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const auto reconnected_at = Clock::now();
  ASSERT_EQ(bridge.count_in_log("\u2713 ServerSync"), 2u) << bridge.log();
  // 4500 ms leaves half a second of slack under the 5 s retry delay, because failed_at is taken
  // only after the error line was seen.
  EXPECT_GE(reconnected_at - failed_at, 4500ms);
  // One error line means the retry after the restart connected at its first attempt; Murmur::start
  // returns only once the port accepts connections.
  EXPECT_EQ(bridge.count_in_log("[mumble-client] error: "), 1u) << bridge.log();
  EXPECT_EQ(bridge.count_in_log("connecting to"), 2u);

  // Interrupted while connected: the connection's tasks go with the run time, nothing is left.
  bridge.interrupt();
  // After interrupt, exit status 0 is the sign that the connection's tasks ended with the run
  // time.
  EXPECT_EQ(bridge.wait(), 0) << bridge.log();
}

// The murmurd here uses a freshly made certificate, whose digest differs from the one the bridge
// pins. The handshake therefore fails before any Authenticate is sent. SPDLOG_LEVEL raises the
// bridge's own logger to debug, and the mismatch detail line is looked for alongside the error
// line.
TEST(VoiceE2e, RefusesAServerWithAnotherCertificate) {
  e2e::TempDir dir("voice-cert");
  voice_peers::Murmur murmur({.cert = voice_peers::make_other_cert(dir.path())});
  murmur.start();
  auto bridge =
      voice_bridge(murmur.port(), "bridge-pin", {"SPDLOG_LEVEL=info,embervale_mumble_bridge=debug"});
  ASSERT_TRUE(bridge.wait_for_log("[mumble-client] error: tls handshake \u2014 retry in 5s")) << bridge.log();
  EXPECT_TRUE(bridge.wait_for_log("mumble server cert sha256 mismatch: got ["));
  EXPECT_EQ(bridge.log().find("TLS handshake OK"), std::string::npos);
  EXPECT_EQ(bridge.log().find("Authenticate sent"), std::string::npos);
}

// Each case starts its own murmurd and bridge and destroys both at the end of its iteration. In
// the first case, the server password makes murmurd send WrongServerPW. In the second, the blank
// in "a b" falls outside murmurd's username pattern. That expected line stops after the reject
// type, so any reason text may follow it.
TEST(VoiceE2e, ServerRejectionsEndInTheirRejectText) {
  struct Case {
    const char* name;
    voice_peers::Murmur::Options options;
    std::string user;
    std::string line;
  };
  const Case cases[] = {
      {"server password",
       {.server_password = "x"},
       "bridge-pw",
       "[mumble-client] error: server rejected: WrongServerPW Invalid server password \u2014 retry in 5s"},
      {"blank in the name", {}, "a b", "[mumble-client] error: server rejected: InvalidUsername "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voice_peers::Murmur murmur(c.options);
    murmur.start();
    auto bridge = voice_bridge(murmur.port(), c.user);
    EXPECT_TRUE(bridge.wait_for_log(c.line)) << bridge.log();
  }
}

// A port from e2e::free_port with nothing started on it refuses each connect. Two identical error
// lines must appear within 8 s, at least 4.5 s apart.
TEST(VoiceE2e, ARefusedPortIsTriedEveryFiveSeconds) {
  const auto port = e2e::free_port();
  auto bridge = voice_bridge(port, "bridge-refused");
  const std::string line =
      "[mumble-client] error: connect 127.0.0.1:" + std::to_string(port) + " \u2014 retry in 5s";
  ASSERT_TRUE(bridge.wait_for_log(line)) << bridge.log();
  const auto first = Clock::now();
  const auto deadline = first + 8s;
  while (bridge.count_in_log(line) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bridge.count_in_log(line), 2u);
  EXPECT_GE(Clock::now() - first, 4500ms);
}

// A message holding ESC bytes and a newline must reach the log as \x1b and \x0a escapes. The
// non-ASCII name must stay unescaped. The last check makes sure no raw ESC byte appears anywhere
// in the log.
TEST(VoiceE2e, ServerTextIsLoggedEscaped) {
  voice_peers::Murmur murmur;
  murmur.start();
  auto bridge = voice_bridge(murmur.port(), "bridge-text");
  ASSERT_TRUE(bridge.wait_for_log("\u2713 ServerSync"));
  voice_peers::TestClient talker(murmur.port(), "talker\u00e9");
  (void)talker.session();
  proto::TextMessage text;
  text.add_channel_id(0);
  text.set_message("\x1b[31mred\x1b[0m and\nmore");
  // 11 is the Mumble TextMessage type, and channel 0 is the root channel, where both clients sit.
  talker.send(voice_peers::frame_of(11, text));
  EXPECT_TRUE(bridge.wait_for_log("msg=\"\\x1b[31mred\\x1b[0m and\\x0amore\"")) << bridge.log();
  EXPECT_TRUE(bridge.wait_for_log("name=\"talker\u00e9\""));
  EXPECT_EQ(bridge.log().find('\x1b'), std::string::npos);
}

// Reads the bridge's Version and Authenticate, as every script does first.
void read_handshake(voice_peers::ScriptedConnection& c) {
  // A bridge sends Version (type 0) first, then Authenticate (type 2). Every script consumes these
  // two frames before doing anything else.
  const auto version = c.read_frame();
  const auto auth = c.read_frame();
  ASSERT_TRUE(version && auth);
  EXPECT_EQ(version->type, 0);
  EXPECT_EQ(auth->type, 2);
}

// Leaves a field unset when its argument is nullopt. With both unset, the bridge logs type None
// and an empty reason, which is why the "empty reject" line has two spaces before the dash.
Bytes reject(std::optional<int> type, std::optional<std::string> reason) {
  proto::Reject r;
  if (type) r.set_type(*type);
  if (reason) r.set_reason(*reason);
  return voice_peers::frame_of(4, r);
}

// The welcome text "hi" is the one the robustness test expects to see logged as welcome="hi".
Bytes server_sync(std::uint32_t session) {
  proto::ServerSync s;
  s.set_session(session);
  s.set_welcome_text("hi");
  return voice_peers::frame_of(5, s);
}

// Each case runs against its own scripted server, whose script shapes how the first connection
// ends. Retries reach the same server but get index 1 and up, so they return at once.
TEST(VoiceE2e, EndsOfAConnectionThatOnlyAScriptedServerProduces) {
  using Script = std::function<void(voice_peers::ScriptedConnection&)>;
  struct Case {
    const char* name;
    Script script;
    std::string line;
  };
  // Reject type 5 is Mumble's UsernameInUse. A close_notify gives a normal disconnect, while a TCP
  // close without one gives "stream truncated".
  const Case cases[] = {
      {"reject with a reason", [](auto& c) { c.write(reject(5, "name taken")); },
       "[mumble-client] error: server rejected: UsernameInUse name taken \u2014 retry in 5s"},
      {"empty reject", [](auto& c) { c.write(reject(std::nullopt, std::nullopt)); },
       "[mumble-client] error: server rejected: None  \u2014 retry in 5s"},
      {"close notify", [](auto& c) { c.close_notify(); },
       "[mumble-client] disconnected normally, retry in 5s"},
      {"bare end", [](auto& c) { c.close_bare(); },
       "[mumble-client] error: stream read: stream truncated \u2014 retry in 5s"},
      {"end inside a frame",
       [](auto& c) {
         // Header: a two-byte type 5, then a four-byte length of 10. Only 3 payload bytes follow
         // before the close, so the stream ends inside a message.
         c.write(Bytes{0, 5, 0, 0, 0, 10, 1, 2, 3});
         c.close_notify();
       },
       "[mumble-client] error: stream read: end of stream inside a message \u2014 retry in 5s"},
      {"huge length",
       [](auto& c) {
         // Type 1 with length 0x00900000, which is 144 × 65536 = 9437184 bytes. The expected line
         // has no retry suffix, so it matches whatever the bridge appends.
         c.write(Bytes{0, 1, 0, 0x90, 0, 0});
       },
       "[mumble-client] error: stream read: message of type 1 announces 9437184 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voice_peers::ScriptedServer server([&](auto& conn, int index) {
      if (index > 0) return;
      read_handshake(conn);
      c.script(conn);
    });
    auto bridge = voice_bridge(server.port(), "bridge-scripted");
    EXPECT_TRUE(bridge.wait_for_log(c.line)) << bridge.log();
  }
}

TEST(VoiceE2e, BadPayloadsAreDroppedAndTheConnectionGoesOn) {
  voice_peers::ScriptedServer server([](auto& c, int index) {
    if (index > 0) return;
    read_handshake(c);
    // A tunnelled packet whose Opus length runs past its end, a ServerSync whose varint is cut,
    // a CodecVersion without its fields and a UserState without a name; then a good ServerSync.
    c.write(
        embervale_mumble_bridge::mumble_client::messages::tunnel_frame(Bytes{0x80, 0x05, 0x00, 0x30, 0xAA}));
    // Protobuf field 1 as a varint whose 0xFF byte has its continuation bit set and no byte after
    // it. These are the "2 bytes" named in the expected log line.
    c.write(embervale_mumble_bridge::mumble_client::framing::encode(5, Bytes{0x08, 0xFF}));
    // An empty CodecVersion still parses, with every field at its default, so it is logged as
    // alpha=0 beta=0 opus=false rather than dropped.
    c.write(embervale_mumble_bridge::mumble_client::framing::encode(21, Bytes{}));
    c.write(embervale_mumble_bridge::mumble_client::framing::encode(9, Bytes{0x08, 0x03}));
    c.write(server_sync(42));
    (void)c.read_frame(8s);  // the first ping
    c.close_notify();
  });
  auto bridge = voice_bridge(server.port(), "bridge-robust");
  ASSERT_TRUE(bridge.wait_for_log("\u2713 ServerSync \u2014 session=42 welcome=\"hi\"")) << bridge.log();
  const auto log = bridge.log();
  EXPECT_NE(log.find("dropped a voice packet: voice packet: opus payload runs past the end"),
            std::string::npos);
  EXPECT_NE(log.find("dropped a ServerSync (2 bytes) that does not parse"), std::string::npos);
  EXPECT_NE(log.find("codec: alpha=0 beta=0 opus=false"), std::string::npos);
  EXPECT_EQ(log.find("user: session=3"), std::string::npos);
  // None of the bad frames ends the connection: each one is dropped or read with its defaults.
  EXPECT_EQ(log.find("[mumble-client] error:"), std::string::npos);
}

TEST(VoiceE2e, PingsEveryFiveSecondsWithTheirFixedFields) {
  std::vector<proto::Ping> pings;
  std::vector<Clock::time_point> at;
  voice_peers::ScriptedServer server([&](auto& c, int index) {
    if (index > 0) return;
    read_handshake(c);
    const auto start = Clock::now();
    while (pings.size() < 2) {
      auto frame = c.read_frame(8s);
      if (!frame) break;
      if (frame->type != 3) continue;
      proto::Ping p;
      p.ParseFromArray(frame->payload.data(), static_cast<int>(frame->payload.size()));
      pings.push_back(p);
      at.push_back(Clock::now());
    }
    (void)start;
    c.close_notify();
  });
  auto bridge = voice_bridge(server.port(), "bridge-ping");
  // The script writes pings and at on the server's thread, so they are read only after its first
  // connection has finished.
  ASSERT_TRUE(server.wait_finished(1, 20s));
  ASSERT_EQ(pings.size(), 2u) << bridge.log();
  EXPECT_GE(at[1] - at[0], 4500ms);
  // Wall-clock microseconds since the epoch, the unit the ping timestamps are checked against.
  // Each timestamp must lie within the last 30 s and not after this moment.
  const auto now_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  for (const auto& p : pings) {
    EXPECT_TRUE(p.has_good() && p.has_udp_packets() && p.has_tcp_ping_var());
    EXPECT_EQ(p.tcp_packets(), 0u);
    // The average is checked as the fixed value 5.0 on every ping, along with zero tcp_packets.
    EXPECT_FLOAT_EQ(p.tcp_ping_avg(), 5.0f);
    EXPECT_LE(p.timestamp(), now_us);
    EXPECT_GT(p.timestamp(), now_us - 30'000'000);
  }
}

TEST(VoiceE2e, ServerNameIsSentForADnsNameOnly) {
  struct Case {
    std::string host;
    std::optional<std::string> sni;
  };
  // An IP literal must go without a TLS server name, and a DNS name such as "localhost" must be
  // sent as one.
  const Case cases[] = {{"127.0.0.1", std::nullopt}, {"localhost", "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    voice_peers::ScriptedServer server([](auto& conn, int index) {
      if (index > 0) return;
      read_handshake(conn);
      conn.close_notify();
    });
    auto bridge = voice_bridge(server.port(), "bridge-sni", {}, c.host);
    // "disconnected normally" follows the server's close_notify, so by then the handshake has run
    // and its server name has been recorded.
    ASSERT_TRUE(bridge.wait_for_log("disconnected normally")) << bridge.log();
    EXPECT_EQ(server.last_server_name(), c.sni);
  }
}

TEST(VoiceE2e, AServerThatStopsAnsweringIsLeftAfterThirtySilentSecondsAndRejoinedOnceItAnswers) {
  voice_peers::Murmur murmur;
  murmur.start();
  auto bridge = voice_bridge(murmur.port(), "bridge-frozen");
  ASSERT_TRUE(bridge.wait_for_log("\u2713 ServerSync")) << bridge.log();
  // Frozen: the socket stays open and nothing is answered, as after a dropped link.
  murmur.pause();
  const auto paused_at = Clock::now();
  ASSERT_TRUE(bridge.wait_for_log("[mumble-client] nothing read from the server for 30 s", 40s))
      << bridge.log();
  // The last read, an answer to a ping, came at most one ping period before the pause.
  const auto silent_for = Clock::now() - paused_at;
  // If the last pong came 5 s before the pause, the 30 s silence ends 25 s after it. The 24–36 s
  // window leaves a second below that case and room for late wake-ups above it.
  EXPECT_GE(silent_for, 24s);
  EXPECT_LE(silent_for, 36s);
  EXPECT_TRUE(bridge.wait_for_log(
      "[mumble-client] error: stream read: nothing received for 30 s \u2014 retry in 5s"));

  // After SIGCONT, the bridge has to reconnect and sync a second time within 30 s.
  murmur.resume();
  const auto deadline = Clock::now() + 30s;
  while (bridge.count_in_log("\u2713 ServerSync") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bridge.count_in_log("\u2713 ServerSync"), 2u) << bridge.log();
  bridge.interrupt();
  EXPECT_EQ(bridge.wait(), 0) << bridge.log();
}

TEST(VoiceE2e, AServerThatAcceptsAndNeverAnswersIsGivenUpAfterTenSeconds) {
  // Listening without ever accepting: the system completes the TCP handshake, nobody reads.
  boost::asio::io_context io;
  // The acceptor constructed with an endpoint opens, binds and listens, but accept is never
  // called. The kernel completes the TCP handshake, and the ClientHello goes unanswered.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  auto bridge = voice_bridge(port, "bridge-unanswered", {"SPDLOG_LEVEL=info,embervale_mumble_bridge=debug"});
  ASSERT_TRUE(bridge.wait_for_log("connecting to 127.0.0.1:" + std::to_string(port))) << bridge.log();
  // Time is measured from the "connecting to" line, so the 9.5–12 s window brackets the 10 s
  // handshake timeout.
  const auto started = Clock::now();
  ASSERT_TRUE(bridge.wait_for_log("[mumble-client] error: tls handshake \u2014 retry in 5s", 15s))
      << bridge.log();
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 9500ms);
  EXPECT_LE(waited, 12s);
  EXPECT_TRUE(bridge.wait_for_log("timed out after 10 s")) << bridge.log();
  EXPECT_EQ(bridge.log().find("TLS handshake OK"), std::string::npos);
}

}  // namespace
