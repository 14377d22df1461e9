// The shared cases' system parts here: a private Wine prefix whose hive files are written as
// text, setenv, and SIGKILL.
#include "system.h"

#include "common/testing/files.h"
#include "platform/known_folders.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>

namespace platform::testing {

std::filesystem::path child_program() {
  return known_folders::executable_dir().value() / "platform_test_child";
}

void set_environment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool ended_by_kill(const process::ExitStatus& status) {
  // Only the ending signal is checked; an exit code is not enough.
  return status.signal() == SIGKILL;
}

std::string shm_error_suffix(int code) {
  return "(os error " + std::to_string(code) + ")";
}

struct RegistrySeed::State {
  // The TempDir is the private prefix. lines keeps every value written so far, so each put can
  // rewrite a whole hive file from it.
  common::testing::TempDir prefix{"registry-seed"};
  // Per hive file, per key, the value lines.
  std::map<std::string, std::map<std::string, std::string>> lines;
};

RegistrySeed::RegistrySeed() : m_state(std::make_unique<State>()) {
  // WINEPREFIX points at the private prefix for the seed's lifetime, so the registry code under
  // test reads these hive files.
  m_root = "Software\\EmbervaleTest\\" + std::to_string(std::random_device{}());
  ::setenv("WINEPREFIX", m_state->prefix.path().c_str(), 1);
}

RegistrySeed::~RegistrySeed() {
  ::unsetenv("WINEPREFIX");
}

void RegistrySeed::put(registry::Hive hive, std::string_view key, std::string_view name, std::uint32_t type,
                       const std::vector<std::uint8_t>& data) {
  // Doubles each backslash, as the hive text escapes them in key paths and value names.
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  std::string line = "\"" + escaped(name) + "\"=";
  char hex[4];
  // Every value is written as hex: type_binary as "hex:", the others as "hex(N):" with N the
  // decimal type number. For example, the bytes {1, 2, 0xff} of type_binary give hex:01,02,ff.
  line += type == registry::type_binary ? "hex:" : "hex(" + std::to_string(type) + "):";
  for (std::size_t i = 0; i < data.size(); ++i) {
    // hex holds two digits plus the NUL that snprintf writes.
    std::snprintf(hex, sizeof hex, "%02x", data[i]);
    line += (i > 0 ? "," : "") + std::string(hex);
  }
  const std::string file = hive == registry::Hive::LocalMachine ? "system.reg" : "user.reg";
  // The += lets repeated puts to the same key gather their lines under that key's one header.
  m_state->lines[file][escaped(m_root + "\\" + std::string(key))] += line + "\n";

  // The whole file is rewritten on every put, so it always holds every key written so far, in
  // std::map order.
  std::ofstream out(m_state->prefix.path() / file, std::ios::binary);
  out << "WINE REGISTRY Version 2\n\n#arch=win64\n\n";
  // Each key gets its header line, then its value lines, then a blank line.
  for (const auto& [path, values] : m_state->lines[file])
    out << "[" << path << "] 1700000000\n" << values << "\n";
}

}  // namespace platform::testing
