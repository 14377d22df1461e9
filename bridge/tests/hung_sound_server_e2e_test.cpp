// The real bridge binary against its private PulseAudio daemon frozen by SIGSTOP: a settings
// page hammering the device list gets a bounded lane and quick refusals, while the game's
// routes go on answering and Ctrl-C still ends the bridge within a few seconds.
#include "e2e_support.h"

#include "platform/testing/pulse_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::PulseFixture;

std::string get(std::uint16_t port, std::string_view path) {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n\r\n";
}

std::string post_pos(std::uint16_t port) {
  const std::string body = R"({"x": 1.0, "y": 2.0, "z": 3.0, "yaw": 0.5})";
  return "POST /pos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The status of a whole response, or 0 when none came.
int status_of(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.find("\r\n\r\n") == std::string::npos) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// One request on a new connection, given up after `patience`.
std::string ask(std::uint16_t port, const std::string& request, std::chrono::milliseconds patience) {
  e2e::RawConnection c(port);
  c.send(request);
  return c.read_response(patience);
}

TEST(HungSoundServer, DeviceRequestsAreBoundedWhileTheGameRoutesAnswerAndCtrlCEndsTheBridge) {
  constexpr int device_clients = 64;
  PulseFixture pulse({{"spk"}});
  e2e::Bridge bridge({.env = pulse.env()});
  const std::uint16_t port = bridge.port();
  // Met once while it answers: the bridge keeps its connection to the daemon.
  ASSERT_EQ(status_of(ask(port, get(port, "/audio/devices"), 5s)), 200) << bridge.log();
  pulse.pause();

  // A settings page's retries: every client gives up after 2 s.
  std::vector<std::string> answers(device_clients);
  std::vector<std::thread> clients;
  for (int i = 0; i < device_clients; ++i) {
    clients.emplace_back([&, i] { answers[i] = ask(port, get(port, "/audio/devices"), 2s); });
  }
  // Meanwhile the game posts positions and the launcher asks for health, each on a new
  // connection: none of them may wait for the devices.
  std::vector<std::string> game;
  const auto flood_until = Clock::now() + 3s;
  while (Clock::now() < flood_until) {
    game.push_back(ask(port, post_pos(port), 2s));
    game.push_back(ask(port, get(port, "/health"), 2s));
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : clients) t.join();

  for (const auto& answer : game) EXPECT_EQ(status_of(answer), 200) << answer;
  // One request runs and four wait; the others are refused at once.
  int refused = 0;
  for (const auto& answer : answers) {
    if (status_of(answer) != 503) continue;
    ++refused;
    EXPECT_EQ(body_of(answer), "Too many audio device requests are waiting; try again shortly") << answer;
  }
  EXPECT_GE(refused, device_clients - 5) << bridge.log();

  // Answering again, the daemon gives the devices back.
  pulse.resume();
  EXPECT_TRUE([&] {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      const std::string answer = ask(port, get(port, "/audio/devices"), 5s);
      if (status_of(answer) == 200 &&
          nlohmann::json::parse(body_of(answer))["output_devices"] == nlohmann::json::array({"spk"}))
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }()) << bridge.log();

  // Frozen again with a device request running and others waiting behind it: Ctrl-C ends the
  // bridge within a few seconds, the waiting ones refused.
  pulse.pause();
  std::vector<std::unique_ptr<e2e::RawConnection>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(std::make_unique<e2e::RawConnection>(port));
    pending.back()->send(get(port, "/audio/devices"));
  }
  // The three are in: a request behind them is answered only once they have been taken.
  ASSERT_EQ(status_of(ask(port, get(port, "/health"), 2s)), 200);
  const auto interrupted_at = Clock::now();
  bridge.interrupt();
  EXPECT_EQ(bridge.wait(10s), 0) << bridge.log();
  EXPECT_LE(Clock::now() - interrupted_at, 4s);
  int told = 0;
  for (auto& c : pending) {
    const std::string answer = c->read_response(1s);
    if (status_of(answer) == 503 && body_of(answer) == "The bridge is shutting down") ++told;
  }
  EXPECT_GE(told, 2);
  const std::string log = bridge.log();
  EXPECT_NE(log.find("shutdown signal received"), std::string::npos);
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  pulse.resume();
}

}  // namespace
