// Reading and writing of ClientPrefs.
#include "src/settings.h"

namespace app_lib::settings {
namespace json = common::json;
namespace {

constexpr json::FieldSpec prefs_fields[] = {
    {.name = "server_ip"}, {.name = "server_port"}, {.name = "server_master_key"}, {.name = "master"}};

}  // namespace

json::Result<ClientPrefs> read_prefs(const json::Value& v) {
  auto rec = json::Record::open(v, "ClientPrefs", prefs_fields, std::size(prefs_fields));
  if (!rec) return rec.error();
  auto server_ip = rec->field("server_ip", json::read_string);
  if (!server_ip) return server_ip.error();
  auto server_port = rec->field("server_port", json::read_u16);
  if (!server_port) return server_port.error();
  auto server_master_key = rec->field("server_master_key", json::read_string);
  if (!server_master_key) return server_master_key.error();
  auto master = rec->field("master", json::read_string);
  if (!master) return master.error();
  return ClientPrefs{std::move(*server_ip), *server_port, std::move(*server_master_key), std::move(*master)};
}

json::Ordered to_json(const ClientPrefs& prefs) {
  json::Ordered out = json::Ordered::object();
  out["server_ip"] = prefs.server_ip;
  out["server_port"] = prefs.server_port;
  out["server_master_key"] = prefs.server_master_key;
  out["master"] = prefs.master;
  return out;
}

}  // namespace app_lib::settings
