// The voice client's settings file: load (strictly, never replacing what cannot be read), add
// the absent seeded values in their fixed order, write sorted and pretty through a temporary
// sibling.
#include "src/mumble_settings.h"

#include "deployment.h"

#include "common/log.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/known_folders.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <system_error>

namespace app_lib::mumble_settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

error::Other fail(std::string message) {
  return error::Other{std::move(message)};
}

// The strict reader's tree as a sorted document; of duplicate keys the last one stays.
json to_document(const common::json::Value& v) {
  struct Convert {
    json operator()(std::nullptr_t) const { return nullptr; }
    json operator()(bool b) const { return b; }
    json operator()(std::int64_t n) const { return n; }
    json operator()(std::uint64_t n) const { return n; }
    json operator()(const common::json::Float& f) const { return f.value; }
    json operator()(const std::string& s) const { return s; }
    json operator()(const common::json::Array& items) const {
      json out = json::array();
      for (const auto& item : items) out.push_back(to_document(item));
      return out;
    }
    json operator()(const common::json::Object& members) const {
      json out = json::object();
      for (const auto& [key, value] : members) out[key] = to_document(value);
      return out;
    }
  };
  return std::visit(Convert{}, v.data());
}

// The document to seed: {} for a missing or blank file; an error for anything that would lose the
// player's settings if it were replaced.
Result<json> load(const fs::path& file) {
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) return json::object();
  if (ec) return fail("read settings.json: " + platform::OsError(ec).text());
  auto bytes = platform::file::read_whole(file);
  if (!bytes) return fail("read settings.json: " + bytes.error().text());
  if (bytes->find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  if (!common::is_utf8(*bytes)) return fail("read settings.json: stream did not contain valid UTF-8");
  auto parsed = common::json::parse(*bytes);
  if (!parsed) return fail("parse settings.json: " + parsed.error().describe());
  if (!std::holds_alternative<common::json::Object>(parsed->data())) {
    return fail("mumble_settings.json root no es objeto");
  }
  return to_document(*parsed);
}

struct Seed {
  std::vector<std::string_view> sections;
  std::string_view key;
  json value;
};

std::vector<Seed> seeds(const std::string& username) {
  return {
      {{}, "settings_version", 1u},
      {{"audio"}, "transmit_mode", "voice_activity"},
      {{"audio"}, "vad_source", "amplitude"},
      {{"audio"}, "vad_min", 0.005},
      {{"audio"}, "vad_max", 0.05},
      {{"last_connection"}, "username", username},
      {{"last_connection", "server"}, "hostname", std::string(deployment::voice_server_host)},
      {{"last_connection", "server"}, "port", static_cast<unsigned>(deployment::voice_server_port)},
      {{"network"}, "auto_connect_to_last_server", true},
      {{"network"}, "reconnect_automatically", true},
      {{"ui"}, "hide_in_tray", true},
      {{"ui"}, "display_talking_state_in_tray", false},
      {{"misc"}, "audio_wizard_has_been_shown", true},
      {{"misc"}, "first_run_complete", true},
      {{"plugins", "link"}, "enabled", true},
      {{"plugins", "link"}, "positional_data_enabled", true},
  };
}

// Adds each absent value; a present key (null included) is never touched. A section that exists
// as something other than an object is the player's data, not ours to replace: the seeding stops.
Result<void> add_absent(json& document, const std::vector<Seed>& rows) {
  for (const auto& row : rows) {
    json* object = &document;
    std::string path;
    for (const auto section : row.sections) {
      path += path.empty() ? std::string(section) : "." + std::string(section);
      auto it = object->find(section);
      if (it == object->end()) it = object->emplace(std::string(section), json::object()).first;
      if (!it->is_object()) return fail("mumble_settings.json " + path + " no es objeto");
      object = &*it;
    }
    if (!object->contains(row.key)) object->emplace(std::string(row.key), row.value);
  }
  return {};
}

std::mutex seeding;

}  // namespace

std::optional<fs::path> appdata_dir() {
  // Read as UTF-8 on Windows too: the ANSI text of std::getenv cannot name every profile folder.
  auto value = platform::known_folders::environment_variable("APPDATA");
  if (!value) return std::nullopt;
  fs::path dir = platform::known_folders::path_from_utf8(*value);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

Result<void> seed_settings_json(const std::string& username) {
  return seed_settings_at(appdata_dir(), username);
}

Result<void> seed_settings_at(const std::optional<fs::path>& appdata, const std::string& username) {
  if (!appdata) return fail("APPDATA env var no seteada");
  const std::lock_guard lock(seeding);
  const fs::path dir = *appdata / "Mumble" / "Mumble";
  if (auto made = platform::file::create_directories(dir); !made) {
    return fail("mkdir mumble appdata: " + made.error().text());
  }
  const fs::path file = dir / "mumble_settings.json";
  auto document = load(file);
  if (!document) return document.error();
  if (auto seeded = add_absent(*document, seeds(username)); !seeded) return seeded.error();

  std::string text;
  try {
    text = document->dump(2);
  } catch (const json::exception& e) {
    return fail(std::string("serialize settings.json: ") + e.what());
  }
  if (auto replaced = platform::file::replace_whole(file, text); !replaced) {
    const bool renaming = replaced.error().step == platform::file::ReplaceStep::Rename;
    return fail((renaming ? "rename: " : "write tmp: ") + replaced.error().text());
  }
  common::log::get("app_lib::mumble_settings")
      ->info("[mumble-settings] seeded {} (username={})", platform::known_folders::path_to_utf8(file),
             username);
  return {};
}

}  // namespace app_lib::mumble_settings
