// ClientPrefs, and the client settings file: written whole in a fixed layout (keys in byte order,
// two-space indent, no final line feed) and read back member by member with defaults.
#include "src/settings.h"

#include "src/folder_lock.h"
#include "src/partial_file.h"

#include "deployment.h"

#include "common/utf8.h"
#include "platform/file.h"
#include "platform/known_folders.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace app_lib::settings {
namespace json = common::json;
namespace fs = std::filesystem;
namespace {

// The writer, the reader and pruning all reach this file through settings_file, which places it in
// plugins_dir.
constexpr std::string_view settings_file_name = "embervale5-client-settings.txt";

// These are the record's keys for read_prefs and to_json, with underscores. The file itself uses
// hyphenated keys, which read_client_settings reads separately.
constexpr json::FieldSpec prefs_fields[] = {
    {.name = "server_ip"}, {.name = "server_port"}, {.name = "server_master_key"}, {.name = "master"}};

// Wraps the compiled-in key body in PEM armour, with line feeds between the three parts and none
// at the end.
std::string server_public_key_pem() {
  return "-----BEGIN PUBLIC KEY-----\n" + std::string(deployment::server_pubkey) +
         "\n-----END PUBLIC KEY-----";
}

// Scans every member instead of stopping at the first match, so {"master":"a","master":"b"} yields
// "b". Returns nullptr when the key is absent.
const json::Value* member(const json::Object& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object) {
    if (name == key) found = &value;  // the last of duplicates, as a generic JSON reader keeps it
  }
  return found;
}

// A member that is present but not a string, a number for example, is treated like an absent one
// and gives the fallback.
std::string string_or(const json::Object& object, std::string_view key, std::string_view fallback) {
  const json::Value* v = member(object, key);
  if (v != nullptr) {
    if (const auto* s = std::get_if<std::string>(&v->data())) return *s;
  }
  return std::string(fallback);
}

// A non-negative integer that fits the port; anything else (a larger one included) is the default.
std::uint16_t port_or_default(const json::Object& object) {
  // Reads the file's hyphenated key. For example, 8080 keeps 8080, while 70000, -1 or the string
  // "8080" each give default_server_port.
  const json::Value* v = member(object, "server-port");
  if (v == nullptr) return default_server_port;
  std::uint64_t n = 0;
  if (const auto* u = std::get_if<std::uint64_t>(&v->data())) {
    n = *u;
  } else if (const auto* i = std::get_if<std::int64_t>(&v->data()); i != nullptr && *i >= 0) {
    n = static_cast<std::uint64_t>(*i);
  } else {
    return default_server_port;
  }
  return n <= 65535 ? static_cast<std::uint16_t>(n) : default_server_port;
}

}  // namespace

// Test builds take the override only when the variable is set and non-empty; an empty one falls
// through to the compiled-in URL.
std::string master_base_url() {
#if defined(EMBERVALE_TEST_HOOKS)
  if (auto url = platform::known_folders::environment_variable("EMBERVALE_TEST_MASTER_BASE_URL");
      url && !url->empty())
    return *url;
#endif
  return std::string(deployment::master_base_url);
}

// read_client_settings starts from these values, so any member the file lacks keeps them.
ClientPrefs default_prefs() {
  return ClientPrefs{std::string(deployment::game_server_ip), default_server_port,
                     std::string(default_master_key), master_base_url()};
}

json::Result<ClientPrefs> read_prefs(const json::Value& v) {
  // Fields are read in the order server_ip, server_port, server_master_key, master, and only the
  // first failure is returned.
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

// Uses the same four underscored keys that read_prefs requires, not the file's hyphenated ones.
json::Ordered to_json(const ClientPrefs& prefs) {
  json::Ordered out = json::Ordered::object();
  out["server_ip"] = prefs.server_ip;
  out["server_port"] = prefs.server_port;
  out["server_master_key"] = prefs.server_master_key;
  out["master"] = prefs.master;
  return out;
}

fs::path plugins_dir(const fs::path& install_path) {
  return install_path / "Data" / "Platform" / "Plugins";
}

fs::path settings_file(const fs::path& install_path) {
  return plugins_dir(install_path) / settings_file_name;
}

Result<void> write_client_settings(const fs::path& install_path, const ClientPrefs& prefs) {
  const fs::path dir = plugins_dir(install_path);
  // nlohmann::json keeps its members sorted by key: the file's order.
  const nlohmann::json document = {
      {"ignoreLoadOrderMismatch", true},
      {"master", prefs.master},
      {"server-info-ignore", true},
      {"server-ip", prefs.server_ip},
      {"server-master-key", prefs.server_master_key},
      {"server-port", prefs.server_port},
      {"server-public-keys", {{"brannoc", server_public_key_pem()}}},
  };
  std::string text;
  try {
    // dump throws when a string member is not valid UTF-8. That becomes a Json error before any
    // lock is taken or any file is touched.
    text = document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return json::Error({}, e.what(), std::nullopt);
  }
  // Building the text first keeps the lock to the disk work. This is the game folder's lock,
  // shared with the apply, so saves and pruning do not overlap.
  const auto lock_of_game = folder_lock::of(install_path);
  std::lock_guard lock(*lock_of_game);
  if (auto made = platform::file::create_directories(dir); !made) return made.error();
  // Swept under the lock before this save's own replace begins, so only leftovers of an
  // interrupted earlier save are removed.
  partial_file::remove_abandoned(dir);
  if (auto replaced = platform::file::replace_whole(settings_file(install_path), text); !replaced) {
    return replaced.error();
  }
  return {};
}

Result<std::optional<ClientPrefs>> read_client_settings(const fs::path& install_path) {
  const fs::path dir = plugins_dir(install_path);
  const fs::path file = settings_file(install_path);
  // A save killed inside its replace may have left the old file under another name.
  const auto lock_of_game = folder_lock::of(install_path);
  std::lock_guard lock(*lock_of_game);
  partial_file::remove_abandoned(dir);
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  // A status error counts as a missing file, so a folder that cannot be examined also gives
  // nullopt rather than Io.
  if (ec || !fs::exists(st)) return std::optional<ClientPrefs>{};
  auto bytes = platform::file::read_whole(file);
  if (!bytes) return bytes.error();
  // Invalid UTF-8 is reported as an Io error with EILSEQ, checked before parsing so it never
  // surfaces as a Json error.
  if (!common::is_utf8(*bytes)) return platform::OsError(EILSEQ, "stream did not contain valid UTF-8");
  auto value = json::parse(*bytes);
  if (!value) return value.error();
  ClientPrefs prefs = default_prefs();
  // JSON that is not an object, such as an array or a number, leaves every member at its default.
  if (const auto* object = std::get_if<json::Object>(&value->data())) {
    prefs.server_ip = string_or(*object, "server-ip", prefs.server_ip);
    prefs.server_port = port_or_default(*object);
    prefs.server_master_key = string_or(*object, "server-master-key", prefs.server_master_key);
    prefs.master = string_or(*object, "master", prefs.master);
  }
  return std::optional<ClientPrefs>{std::move(prefs)};
}

// installPath is checked before prefs. The first missing or malformed argument is refused on its
// own, and nothing is written.
shell::Outcome write_client_settings_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  auto prefs = args.required("prefs", read_prefs);
  if (!prefs) return refuse(prefs.error());
  return answer(write_client_settings(platform::known_folders::path_from_utf8(*install_path), *prefs));
}

shell::Outcome read_client_settings_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  auto prefs = read_client_settings(platform::known_folders::path_from_utf8(*install_path));
  // Read failures reject with the error's display text. A missing file resolves to the JSON text
  // null rather than a rejection.
  if (!prefs) return shell::Rejected{prefs.error().display()};
  if (!*prefs) return shell::Resolved{"null"};
  return answer(**prefs);
}

}  // namespace app_lib::settings
