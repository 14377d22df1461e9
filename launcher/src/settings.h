// The game client's server settings as the launcher sees them: the record ClientPrefs.
#pragma once

#include "common/json_write.h"
#include "common/strict_json.h"

#include <cstdint>
#include <string>

namespace app_lib::settings {

struct ClientPrefs {
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::string server_master_key;
  std::string master;  // base URL of the master server: scheme and host, no trailing slash
};

// Strict reader (all four keys required; object or array form).
[[nodiscard]] common::json::Result<ClientPrefs> read_prefs(const common::json::Value& v);
[[nodiscard]] common::json::Ordered to_json(const ClientPrefs& prefs);

}  // namespace app_lib::settings
