// What the shared OS-layer cases need that each system does its own way: the child program's
// path, setting a variable, seeding registry values, and how a killed child and a missing
// block look.
#pragma once

#include "platform/process.h"
#include "platform/registry.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

// The test child program, built beside the test executable.
[[nodiscard]] std::filesystem::path child_program();

// Sets `name` to the UTF-8 `value` in this process's environment.
void set_environment(const std::string& name, const std::string& value);

// Whether `status` is how a child ended by Child::kill() ends (SIGKILL here, exit code 1 from
// TerminateProcess on Windows).
[[nodiscard]] bool ended_by_kill(const process::ExitStatus& status);

// The end of the text of a shared-memory error for system error `code`: "(os error N)" here,
// "(0x8007XXXX)" on Windows.
[[nodiscard]] std::string shm_error_suffix(int code);

// `units` as the little-endian bytes of a registry text value.
inline std::vector<std::uint8_t> utf16le(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Registry values of the test's own: written raw (type and bytes) with the system's means (a
// private Wine prefix's hive files here, the Reg*W calls on Windows) under keys that start with
// `root()`, and removed when it goes away. Key::create and set_string work below `root()` too.
class RegistrySeed {
 public:
  RegistrySeed();
  RegistrySeed(const RegistrySeed&) = delete;
  RegistrySeed& operator=(const RegistrySeed&) = delete;
  ~RegistrySeed();

  // "Software\EmbervaleTest\<random>".
  [[nodiscard]] const std::string& root() const { return m_root; }
  // Writes the value `name` under `root()\<key>`; visible to Key::open once written.
  void put(registry::Hive hive, std::string_view key, std::string_view name, std::uint32_t type,
           const std::vector<std::uint8_t>& data);

 private:
  struct State;
  std::string m_root;
  std::unique_ptr<State> m_state;
};

}  // namespace platform::testing
