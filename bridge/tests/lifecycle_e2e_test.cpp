// The real binary: command lines and exit statuses, start lines, start-up failures, Ctrl-C and
// the connection limits.
#include "e2e_support.h"

#include "platform/network.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <iomanip>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using e2e::Bridge;
using namespace std::chrono_literals;

// The most connections the service holds at once, where the descriptor limit allows them.
constexpr int connection_cap = 1024;

std::string get(std::uint16_t port, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The head of a POST /pos whose body of `length` bytes is still to come.
std::string pos_head(std::uint16_t port, std::size_t length) {
  return "POST /pos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string post_pos(std::uint16_t port) {
  const std::string body = R"({"x": 1.0, "y": 2.0, "z": 3.0, "yaw": 0.5})";
  return pos_head(port, body.size()) + body;
}

bool is_ok(const std::string& response) {
  return response.starts_with("HTTP/1.1 200 OK\r\n");
}

// Room in this process for `n` connections of its own.
void allow_descriptors(std::size_t n) {
  const auto limit = platform::network::raise_descriptor_limit(n + 64);
  ASSERT_TRUE(limit);
  ASSERT_GE(limit->current, n + 64);
}

using Held = std::vector<std::unique_ptr<e2e::RawConnection>>;

// `n` connections that each send `bytes` (maybe nothing), then neither read nor close.
Held hold(std::uint16_t port, int n, const std::string& bytes) {
  Held held;
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<e2e::RawConnection>(port));
    if (!bytes.empty()) held.back()->send(bytes);
  }
  return held;
}

// How many of `held` the bridge has closed.
int closed_by_bridge(Held& held) {
  int closed = 0;
  for (auto& c : held) {
    (void)c->read_some(0ms);
    if (c->peer_closed()) ++closed;
  }
  return closed;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Messages of the log lines in order, after checking each line's layout.
std::vector<std::string> messages_of(const std::string& log) {
  static const std::regex layout(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) )"
                                 R"(embervale_mumble_bridge\] (.*)$)");
  std::vector<std::string> out;
  for (const auto& line : lines_of(log)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, layout)) << line;
    if (!m.empty()) out.push_back(std::string(m[1]) + " " + std::string(m[2]));
  }
  return out;
}

TEST(CommandLine, RefusalsHelpAndVersionOnTheRealBinary) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view out_starts, err_starts;
  };
  const Case cases[] = {
      {{"--version"}, 0, "embervale-mumble-bridge 0.16.0\n", ""},
      {{"-V"}, 0, "embervale-mumble-bridge 0.16.0\n", ""},
      {{"--help"}, 0, "Usage: embervale-mumble-bridge [OPTIONS]", ""},
      {{"--port", "65536"}, 2, "", "--port: invalid value '65536'"},
      {{"--port", "-1"}, 2, "", "--port: invalid value '-1'"},
      {{"--port", "port"}, 2, "", "--port: invalid value 'port'"},
      {{"--mumble-port", "70000"}, 2, "", "--mumble-port: invalid value '70000'"},
      {{"--watchdog-ms", "-1"}, 2, "", "--watchdog-ms: invalid value '-1'"},
      {{"--port", "1", "--port", "2"}, 2, "", "--port: "},
      {{"--nope"}, 2, "", "The following argument was not expected: --nope"},
      {{"positional"}, 2, "", "The following argument was not expected: positional"},
      {{"--port"}, 2, "", "a value is required for '--port'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv = {e2e::bridge_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = e2e::run(argv, {"MUMBLE_USERNAME=Serana", "EMBERVALE_TEST_SHM_TAG=never"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage: embervale-mumble-bridge [OPTIONS]"), std::string::npos);
    }
    // Nothing of the bridge itself ran.
    EXPECT_EQ(r.err.find("starting on"), std::string::npos);
  }
}

TEST(Lifecycle, StartLinesInOrderThenACleanEndOnCtrlC) {
  Bridge bridge({.env = {"MUMBLE_USERNAME=Serana"}});
  ASSERT_TRUE(bridge.wait_for_log("watchdog: no pos in >5000ms"));
  const std::string port = std::to_string(bridge.port());
  auto messages = messages_of(bridge.log());
  // The watchdog runs apart, so its line has no fixed place among the others.
  const std::string watchdog = "INFO  watchdog: no pos in >5000ms → positional audio cleared";
  ASSERT_EQ(std::count(messages.begin(), messages.end(), watchdog), 1);
  messages.erase(std::find(messages.begin(), messages.end(), watchdog));
  std::vector<std::string> expected = {
      "INFO  ==== embervale-mumble-bridge v0.16.0 starting on 127.0.0.1:" + port + " ====",
      "INFO  [boot] Features: Ping TCP-only stats, playback fallback, hot-swap input/output, CORS, telemetry",
      "INFO  [mumble-client] no --mumble-username set, skipping voice connect (audio off)",
      "INFO  listening on http://127.0.0.1:" + port,
  };
  // Only where the soft limit on open files is below what the connection cap needs.
  const auto raised = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("INFO  open file limit raised");
  });
  if (raised != messages.end()) expected.insert(expected.end() - 1, *raised);
  EXPECT_EQ(messages, expected);

  bridge.interrupt();
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_TRUE(bridge.log().ends_with("embervale_mumble_bridge] shutdown signal received\n")) << bridge.log();
  // A normal end leaves the talking block in place for other bridges.
  EXPECT_EQ(::access(("/dev/shm" + e2e::system_name(bridge.talking_block_name())).c_str(), F_OK), 0);
}

TEST(Lifecycle, WarnFilterLeavesOnlyTheLogFileWarning) {
  e2e::TempDir dir;
  const auto log_file = (dir.path() / "never-created.log").string();
  Bridge bridge({.args = {"--log-file", log_file}, .env = {"SPDLOG_LEVEL=warn"}});
  bridge.interrupt();
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_EQ(messages_of(bridge.log()),
            std::vector<std::string>{"WARN  --log-file provisto (" + log_file +
                                     "): MVP usa solo stdout; el launcher redirige el stream."});
  EXPECT_FALSE(std::filesystem::exists(log_file));
}

TEST(Lifecycle, AUserNameStartsTheVoiceConnectionAndCtrlCStillEndsCleanly) {
  Bridge bridge({.args = {"--mumble-username", "Lydia", "--mumble-host", "127.0.0.1", "--mumble-port",
                          std::to_string(e2e::free_port())}});
  ASSERT_TRUE(bridge.wait_for_log("[mumble-client] error: connect 127.0.0.1:")) << bridge.log();
  const std::string log = bridge.log();
  EXPECT_EQ(log.find("skipping voice connect"), std::string::npos);
  EXPECT_NE(log.find("[mumble-client] connecting to 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find(" as Lydia"), std::string::npos) << log;
  // The supervisor waits out its 5 seconds; the interrupt ends the process all the same.
  bridge.interrupt();
  EXPECT_EQ(bridge.wait(), 0) << bridge.log();
}

TEST(Lifecycle, ASecondBridgeOnATakenPortEndsWithStatusOneAfterResettingTheTalkingBlock) {
  Bridge first;
  e2e::HttpClient client(first.port());
  ASSERT_EQ(client.post_json("/talking", R"({"formids":[11,12]})").result_int(), 200);
  ASSERT_EQ(e2e::peek(first.talking_block_name(), 88)[0][8], 2);

  // Same blocks, same port: the listener is exclusive (no SO_REUSEPORT), so the bind fails.
  e2e::TempDir dir;
  e2e::Child second({e2e::bridge_binary(), "--port", std::to_string(first.port())},
                    {"EMBERVALE_TEST_SHM_TAG=" + first.tag()}, dir.path() / "out", dir.path() / "err");
  EXPECT_EQ(second.wait(), 1);
  const std::string err = e2e::read_file(dir.path() / "err");
  EXPECT_NE(err.find("starting on 127.0.0.1:" + std::to_string(first.port())), std::string::npos);
  EXPECT_NE(err.find("skipping voice connect"), std::string::npos);
  EXPECT_EQ(err.find("listening on"), std::string::npos);
  EXPECT_TRUE(err.ends_with("Error: Address already in use (os error 98)\n")) << err;

  // The failed start reset the shared block to no ids and left it in place for the first.
  const auto block = e2e::peek(first.talking_block_name(), 88)[0];
  EXPECT_EQ(block[8], 0);
  EXPECT_EQ(block[12], 0);
  ASSERT_EQ(client.post_json("/talking", R"({"formids":[13]})").result_int(), 200);
  EXPECT_EQ(e2e::peek(first.talking_block_name(), 88)[0][12], 13);
}

TEST(Lifecycle, CtrlCWhileARequestIsInProgressStillAnswersIt) {
  Bridge bridge;
  e2e::RawConnection idle(bridge.port());
  e2e::RawConnection busy(bridge.port());
  const std::string body = R"({"formids":[77]})";
  busy.send("POST /talking HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body.substr(0, 5));
  std::this_thread::sleep_for(100ms);
  bridge.interrupt();
  ASSERT_TRUE(bridge.wait_for_log("shutdown signal received"));
  // The idle connection is closed at once; the busy one waits for the rest of its body.
  EXPECT_EQ(idle.read_until_closed(2s), "");
  EXPECT_TRUE(idle.peer_closed());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(bridge.wait(0ms));
  busy.send(body.substr(5));
  const std::string reply = busy.read_until_closed();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(bridge.wait(), 0);
}

// However local clients hold connections open (connecting and saying nothing, pages under other
// host names that the browser keeps pooled, uploads that never end), the game's next position
// is answered at once.
TEST(Lifecycle, ConnectionsHeldOpenLeaveRoomForTheGamesPositions) {
  struct Case {
    std::string_view name;
    int connections;
    std::function<std::string(std::uint16_t port)> sends;
  };
  const Case cases[] = {
      {"silent", 64, [](std::uint16_t) { return std::string(); }},
      {"refused for their Host", 64,
       [](std::uint16_t port) {
         return "GET /health HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n";
       }},
      {"trickling bodies", 300, [](std::uint16_t port) { return pos_head(port, 100000) + "{"; }},
  };
  allow_descriptors(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    Held held = hold(bridge.port(), c.connections, c.sends(bridge.port()));
    std::this_thread::sleep_for(200ms);
    e2e::RawConnection game(bridge.port());
    game.send(post_pos(bridge.port()));
    EXPECT_TRUE(is_ok(game.read_response(1s)));
    if (c.name == "silent") {
      // A first byte is due within the head limit, far below the idle limit of 30 s.
      for (auto& h : held) {
        EXPECT_EQ(h->read_until_closed(8s), "");
        EXPECT_TRUE(h->peer_closed());
      }
    }
  }
}

// At the cap, the connection idle longest (not the oldest) closes to admit the new one.
TEST(Lifecycle, AtTheCapTheConnectionIdleLongestMakesRoom) {
  allow_descriptors(connection_cap + 1);
  Bridge bridge;
  const std::uint16_t port = bridge.port();
  Held held;
  for (int i = 0; i < connection_cap; ++i) {
    held.push_back(std::make_unique<e2e::RawConnection>(port));
    held.back()->send(get(port, "/health"));
    ASSERT_TRUE(is_ok(held.back()->read_response()));
  }
  // The oldest asks again: the second is now idle longest.
  held[0]->send(get(port, "/health"));
  ASSERT_TRUE(is_ok(held[0]->read_response()));

  e2e::RawConnection game(port);
  game.send(post_pos(port));
  EXPECT_TRUE(is_ok(game.read_response(1s)));
  EXPECT_EQ(held[1]->read_until_closed(1s), "");
  EXPECT_TRUE(held[1]->peer_closed());
  EXPECT_EQ(closed_by_bridge(held), 1);
  held[0]->send(get(port, "/health"));
  EXPECT_TRUE(is_ok(held[0]->read_response()));
}

// At the cap with every connection busy (heads trickling a byte at a time), a new connection
// waits for a slot; the head limit, a few seconds for the whole head and far below the idle and
// body limits, frees the slots.
TEST(Lifecycle, AtTheCapTricklingHeadsLoseTheirSlotsToTheHeadLimit) {
  allow_descriptors(connection_cap + 1);
  Bridge bridge;
  const std::string request = get(bridge.port(), "/audio/voice-range");
  Held slow;
  for (int i = 0; i < connection_cap; ++i) {
    slow.push_back(std::make_unique<e2e::RawConnection>(bridge.port()));
    // Answered once, so surely taken in; then it starts on its next head.
    slow.back()->send(request);
    ASSERT_TRUE(is_ok(slow.back()->read_response()));
    slow.back()->send(request.substr(0, 1));
  }
  std::atomic<bool> done{false};
  std::atomic<int> cut{0};
  std::thread trickle([&] {
    for (std::size_t at = 1; !done && at + 4 < request.size(); ++at) {
      for (auto& c : slow) {
        if (!c) continue;
        try {
          c->send(request.substr(at, 1));
        } catch (const std::runtime_error&) {
          c.reset();
          ++cut;
        }
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  e2e::RawConnection waiting(bridge.port());
  waiting.send(request);
  EXPECT_EQ(waiting.read_some(300ms), "");
  // Before the idle or body time-out (30 s) could have freed anything.
  const std::string reply = waiting.read_response(20s);
  done = true;
  trickle.join();
  EXPECT_TRUE(is_ok(reply)) << reply;
  for (auto& c : slow) {
    if (c && c->read_until_closed(2s).empty() && c->peer_closed()) ++cut;
  }
  EXPECT_EQ(cut, connection_cap);
}

// Started with few descriptors, the bridge raises its soft limit toward the hard one, or serves
// fewer connections where the hard limit is low; either way silent clients leave room for the
// game's positions.
TEST(Lifecycle, TheConnectionCapFollowsTheDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1088) GTEST_SKIP() << "the hard limit on open files is below 1088";
  struct Case {
    std::string nofile;  // prlimit's soft:hard
    std::string line;
    bool makes_room;
  };
  const Case cases[] = {
      {"256:", "INFO  embervale_mumble_bridge] open file limit raised from 256 to 1088", false},
      {"256:256",
       "WARN  embervale_mumble_bridge] open file limit 256 (the system allows no more): serving up to 192 "
       "connections",
       true},
  };
  allow_descriptors(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nofile);
    Bridge bridge({.run_through = {"prlimit", "--nofile=" + c.nofile, "--"}});
    EXPECT_NE(bridge.log().find(c.line), std::string::npos) << bridge.log();
    Held silent = hold(bridge.port(), 300, "");
    std::this_thread::sleep_for(200ms);
    e2e::RawConnection game(bridge.port());
    game.send(post_pos(bridge.port()));
    EXPECT_TRUE(is_ok(game.read_response(1s))) << bridge.log();
    const int closed = closed_by_bridge(silent);
    if (c.makes_room) {
      EXPECT_GE(closed, 300 - 192);
    } else {
      EXPECT_EQ(closed, 0);
    }
  }
}

// The bytes the bridge has written to its end of the connection from `client_port` that have not
// left yet, from the system's table of TCP sockets.
std::optional<std::uint64_t> unsent_by_bridge(std::uint16_t bridge_port, std::uint16_t client_port) {
  const auto loopback = [](std::uint16_t port) {
    std::ostringstream out;
    out << "0100007F:" << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << port;
    return out.str();
  };
  const std::string local = loopback(bridge_port);
  const std::string remote = loopback(client_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address == local && remote_address == remote) {
      return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return std::nullopt;
}

// Sends SIGINT and waits at most 5 s for the end, calling `meanwhile` every 100 ms.
std::optional<int> interrupt_and_wait(Bridge& bridge, const std::function<void()>& meanwhile) {
  bridge.interrupt();
  for (int tick = 0; tick < 50; ++tick) {
    if (const auto status = bridge.wait(100ms)) return status;
    meanwhile();
  }
  return std::nullopt;
}

// Ctrl-C gives requests in progress a short grace, then closes every connection: neither a body
// trickling a byte a second nor a client that never reads its answers keeps the bridge running.
TEST(Lifecycle, CtrlCEndsTheBridgeWithinSecondsWhateverClientsDo) {
  {
    SCOPED_TRACE("trickling body");
    Bridge bridge;
    e2e::RawConnection upload(bridge.port());
    upload.send(pos_head(bridge.port(), 100000) + "{");
    std::this_thread::sleep_for(100ms);
    int tick = 0;
    EXPECT_EQ(interrupt_and_wait(bridge,
                                 [&] {
                                   if (++tick % 10 != 0) return;
                                   try {
                                     upload.send(" ");
                                   } catch (const std::runtime_error&) {
                                   }
                                 }),
              0)
        << bridge.log();
  }
  {
    SCOPED_TRACE("never reading");
    Bridge bridge;
    e2e::RawConnection deaf(bridge.port());
    std::string chunk;
    while (chunk.size() < 16 * 1024) chunk += get(bridge.port(), "/audio/diag");
    std::atomic<int> sent{0};
    std::thread flood([&] {
      try {
        for (;;) {
          deaf.send(chunk);
          ++sent;
        }
      } catch (const std::runtime_error&) {
      }
    });
    // The bridge is stuck writing answers once what it has written stops growing.
    std::optional<std::uint64_t> unsent;
    bool stuck = false;
    for (int i = 0; i < 80 && !stuck; ++i) {
      std::this_thread::sleep_for(250ms);
      const auto now = unsent_by_bridge(bridge.port(), deaf.local_port());
      stuck = now && *now > 0 && now == unsent;
      unsent = now;
    }
    EXPECT_TRUE(stuck) << "the bridge kept writing";
    EXPECT_EQ(interrupt_and_wait(bridge, [] {}), 0) << bridge.log();
    // Ends the flood should the bridge have run on.
    bridge.signal(SIGKILL);
    flood.join();
  }
}

TEST(Lifecycle, ASecondSignalEndsTheBridgeAtOnce) {
  Bridge bridge;
  e2e::RawConnection upload(bridge.port());
  upload.send(pos_head(bridge.port(), 100000) + "{");
  std::this_thread::sleep_for(100ms);
  bridge.interrupt();
  ASSERT_TRUE(bridge.wait_for_log("shutdown signal received"));
  bridge.signal(SIGTERM);
  // Well inside the grace the upload would otherwise have.
  EXPECT_EQ(bridge.wait(1s), 128 + SIGTERM);
  EXPECT_NE(bridge.log().find("WARN  embervale_mumble_bridge] second shutdown signal received: exiting now"),
            std::string::npos)
      << bridge.log();
}

TEST(Lifecycle, OversizedAndMalformedHeadsAreRefusedAndClosed) {
  Bridge bridge;
  e2e::RawConnection big(bridge.port());
  big.send("GET /audio/voice-range HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
           "\r\nX-Filler: " + std::string(20 * 1024, 'a') + "\r\n\r\n");
  const std::string reply = big.read_until_closed();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply.substr(0, 80);
  EXPECT_TRUE(big.peer_closed());

  e2e::RawConnection bad(bridge.port());
  bad.send("GET /audio/voice-range HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(bad.read_until_closed().starts_with("HTTP/1.1 400 Bad Request\r\n"));

  // The service goes on.
  e2e::HttpClient client(bridge.port());
  EXPECT_EQ(client.request(e2e::http::verb::get, "/audio/voice-range").result_int(), 200);
}

}  // namespace
