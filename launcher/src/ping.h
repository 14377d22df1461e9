// The server probe: the master server's info record about the modification's game server, with
// every failure read as "offline".
#pragma once

#include "src/command.h"

#include "common/json_write.h"
#include "common/strict_json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace app_lib::ping {

// What the master server says about the game server; absent and null are the same.
struct ServerInfo {
  std::optional<std::string> name;
  std::optional<std::uint32_t> max_players;  // "maxPlayers"
  std::optional<std::uint32_t> online;
};

// Strict reader: object or array form, the three keys optional, a duplicate of one an error.
[[nodiscard]] common::json::Result<ServerInfo> read_server_info(const common::json::Value& v);

struct PingResult {
  bool online = false;
  bool master_reachable = false;  // always equal to online
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint32_t> player_count;
  std::optional<std::uint32_t> max_players;
  std::optional<std::string> server_name;
};

[[nodiscard]] common::json::Ordered to_json(const PingResult& result);

// GET of `url` with a 3 s limit on the whole exchange; online with the record when a 2xx answer
// carries a readable ServerInfo, offline (both flags false, the rest null) after any failure.
// Blocks the calling thread.
[[nodiscard]] PingResult probe_url(const std::string& url);

// probe_url of the compiled-in master's "/api/servers/<key>/serverinfo". The game server's own
// address and port do not change the request.
[[nodiscard]] PingResult probe(const std::string& server_ip, std::uint16_t server_port);

// The command: "serverIp" and "serverPort" must be given; the PingResult, never a rejection.
[[nodiscard]] shell::Outcome ping_server_command(const shell::AppHandle& app, const CommandArgs& args);

}  // namespace app_lib::ping
