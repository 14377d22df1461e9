#include "src/ping.h"

#include "test_app.h"
#include "vendor_host.h"

#include "common/json_write.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace app_lib::testing;
namespace ping = app_lib::ping;

namespace {

constexpr std::string_view info_path = "/api/servers/brannoc-embervale/serverinfo";
constexpr std::string_view offline =
    R"({"online":false,"master_reachable":false,"latency_ms":null,"player_count":null,"max_players":null,"server_name":null})";

// The reply without its latency, which the caller checks apart.
std::string without_latency(ping::PingResult r) {
  r.latency_ms.reset();
  return common::json::dump(ping::to_json(r));
}

}  // namespace

TEST(ServerProbe, AnswersOfTheMaster) {
  VendorHost host;
  const std::string url = host.url(info_path);
  struct Case {
    std::string_view name;
    Route route;
    std::string_view expected;  // latency_ms left out when online
  };
  const Case cases[] = {
      {"404", Route::json("{}", 404), offline},
      {"empty record", Route::json("{}"),
       R"({"online":true,"master_reachable":true,"latency_ms":null,"player_count":null,"max_players":null,"server_name":null})"},
      {"nobody online", Route::json(R"({"online":0,"maxPlayers":4294967295,"name":"Emb\u00e9r","x":[1]})"),
       R"({"online":true,"master_reachable":true,"latency_ms":null,"player_count":0,"max_players":4294967295,"server_name":"Emb)"
       "\u00e9"
       R"(r"})"},
      {"nulls are absent", Route::json(R"({"online":null,"maxPlayers":null,"name":null})"),
       R"({"online":true,"master_reachable":true,"latency_ms":null,"player_count":null,"max_players":null,"server_name":null})"},
      {"array form", Route::json(R"(["n",10,3])"),
       R"({"online":true,"master_reachable":true,"latency_ms":null,"player_count":3,"max_players":10,"server_name":"n"})"},
      {"unknown duplicate key", Route::json(R"({"x":1,"x":2,"online":5})"),
       R"({"online":true,"master_reachable":true,"latency_ms":null,"player_count":5,"max_players":null,"server_name":null})"},
      {"negative", Route::json(R"({"maxPlayers":-1})"), offline},
      {"string number", Route::json(R"({"online":"3"})"), offline},
      {"fraction", Route::json(R"({"online":1.5})"), offline},
      {"beyond 32 bits", Route::json(R"({"online":4294967296})"), offline},
      {"duplicate name", Route::json(R"({"name":"a","name":"b"})"), offline},
      {"bare scalar", Route::json("5"), offline},
      {"null", Route::json("null"), offline},
      {"trailing text", Route::json("{} x"), offline},
      {"500 with a valid body", Route::json(R"({"online":1})", 500), offline},
      {"204 is a success without a record", Route{.status = 204}, offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.set(std::string(info_path), c.route);
    const ping::PingResult r = ping::probe_url(url);
    EXPECT_EQ(without_latency(r), c.expected);
    EXPECT_EQ(r.latency_ms.has_value(), r.online);
  }

  // A redirect is followed.
  host.set("/moved", Route::redirect(std::string(info_path)));
  host.set(std::string(info_path), Route::json(R"({"online":2})"));
  EXPECT_EQ(ping::probe_url(host.url("/moved")).player_count, 2u);
}

TEST(ServerProbe, LatencyAndTimeOut) {
  VendorHost host;
  const std::string url = host.url(info_path);
  Route slow = Route::json("{}");
  slow.head_delay = std::chrono::milliseconds(200);
  host.set(std::string(info_path), slow);
  const ping::PingResult r = ping::probe_url(url);
  ASSERT_TRUE(r.online);
  EXPECT_GE(*r.latency_ms, 200u);

  // A body that keeps coming for longer than 3 s, and a server that never finishes its answer.
  Route dribble = Route::json(std::string(40, ' ') + "{}");
  dribble.piece = 1;
  dribble.piece_delay = std::chrono::milliseconds(100);
  Route held = Route::json(R"({"online":1})");
  held.send_only = 3;
  held.hold = true;
  for (const auto& route : {dribble, held}) {
    host.set(std::string(info_path), route);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(without_latency(ping::probe_url(url)), offline);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  EXPECT_EQ(without_latency(ping::probe_url("http://127.0.0.1:" + std::to_string(closed_port()) + "/x")),
            offline);
}

TEST(ServerProbe, Command) {
  VendorHost host;
  ScopedEnv master("EMBERVALE_TEST_MASTER_BASE_URL", host.base_url());
  TestApp app;
  host.set(std::string(info_path), Route::json(R"({"online":7})"));
  for (std::string_view args :
       {R"({"serverIp":"1.2.3.4","serverPort":1})", R"({"serverIp":"x","serverPort":65535})"}) {
    SCOPED_TRACE(args);
    auto r = app.call("ping_server", std::string(args));
    ASSERT_TRUE(r.outcome);
    const auto* ok = std::get_if<shell::Resolved>(&*r.outcome);
    ASSERT_NE(ok, nullptr) << describe(r.outcome);
    EXPECT_NE(ok->json.find(R"("player_count":7)"), std::string::npos) << ok->json;
  }
  // Both probes asked the same thing, whatever the game server's address.
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, info_path);
  EXPECT_EQ(requests[1].target, info_path);

  EXPECT_EQ(
      describe(app.call("ping_server", R"({"serverIp":"1.2.3.4"})").outcome),
      rejected(
          "invalid args `serverPort` for command `ping_server`: command ping_server missing required key "
          "serverPort"));
  EXPECT_EQ(host.requests().size(), 2u) << "a refused call sends nothing";
}
