// The server probe over the launcher's HTTP client.
#include "src/ping.h"

#include "src/http.h"
#include "src/settings.h"

#include <chrono>

namespace app_lib::ping {
namespace json = common::json;
namespace {

constexpr json::FieldSpec info_fields[] = {{.name = "name", .required = false},
                                           {.name = "maxPlayers", .required = false},
                                           {.name = "online", .required = false}};

constexpr std::chrono::milliseconds probe_timeout{3000};

}  // namespace

json::Result<ServerInfo> read_server_info(const json::Value& v) {
  auto rec = json::Record::open(v, "ServerInfo", info_fields, 0);
  if (!rec) return rec.error();
  auto name = rec->optional_field("name", json::read_string);
  if (!name) return name.error();
  auto max_players = rec->optional_field("maxPlayers", json::read_u32);
  if (!max_players) return max_players.error();
  auto online = rec->optional_field("online", json::read_u32);
  if (!online) return online.error();
  return ServerInfo{std::move(*name), *max_players, *online};
}

json::Ordered to_json(const PingResult& result) {
  json::Ordered out = json::Ordered::object();
  out["online"] = result.online;
  out["master_reachable"] = result.master_reachable;
  out["latency_ms"] = json::or_null(result.latency_ms);
  out["player_count"] = json::or_null(result.player_count);
  out["max_players"] = json::or_null(result.max_players);
  out["server_name"] = json::or_null(result.server_name);
  return out;
}

PingResult probe_url(const std::string& url) {
  const auto start = std::chrono::steady_clock::now();
  auto client = http::Client::create(http::Options{.total_timeout = probe_timeout});
  if (!client) return {};
  auto response = client->get(url);
  if (!response || response->status < 200 || response->status > 299) return {};
  auto value = json::parse(response->body);
  if (!value) return {};
  auto info = read_server_info(*value);
  if (!info) return {};
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return PingResult{.online = true,
                    .master_reachable = true,
                    .latency_ms = static_cast<std::uint64_t>(elapsed.count()),
                    .player_count = info->online,
                    .max_players = info->max_players,
                    .server_name = std::move(info->name)};
}

PingResult probe(const std::string&, std::uint16_t) {
  return probe_url(settings::master_base_url() + "/api/servers/" + std::string(settings::default_master_key) +
                   "/serverinfo");
}

shell::Outcome ping_server_command(const shell::AppHandle&, const CommandArgs& args) {
  auto server_ip = args.required("serverIp", json::read_string);
  if (!server_ip) return refuse(server_ip.error());
  auto server_port = args.required("serverPort", json::read_u16);
  if (!server_port) return refuse(server_port.error());
  return answer(probe(*server_ip, *server_port));
}

}  // namespace app_lib::ping
