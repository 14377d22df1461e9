// The shared cases' system parts on Windows: the Reg*W calls under HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE, SetEnvironmentVariableW, and TerminateProcess's exit code.
#include "system.h"

#include "platform/known_folders.h"

#include <windows.h>

#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>

namespace platform::testing {
namespace {

std::wstring wide(std::string_view text) {
  // Converts UTF-8 to the UTF-16 that the W calls take, through the native form of a path.
  return known_folders::path_from_utf8(text).native();
}

HKEY root_of(registry::Hive hive) {
  return hive == registry::Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

}  // namespace

std::filesystem::path child_program() {
  return known_folders::executable_dir().value() / "platform_test_child.exe";
}

void set_environment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

bool ended_by_kill(const process::ExitStatus& status) {
  // Only the exit code is compared, so a child that exits with 1 of its own accord also matches.
  return status.code() == 1;
}

std::string shm_error_suffix(int code) {
  char text[16];
  // HRESULT_FROM_WIN32 puts a Win32 code into the 0x8007xxxx range, so code 2 gives
  // "(0x80070002)", twelve characters inside the 16-byte buffer.
  std::snprintf(text, sizeof text, "(0x%08X)", static_cast<unsigned>(HRESULT_FROM_WIN32(code)));
  return text;
}

struct RegistrySeed::State {
  std::set<registry::Hive> hives;
};

RegistrySeed::RegistrySeed() : m_state(std::make_unique<State>()) {
  m_root = "Software\\EmbervaleTest\\" + std::to_string(std::random_device{}());
}

RegistrySeed::~RegistrySeed() {
  // Deletes the whole root tree in both hives, whichever ones were written; the results are not
  // checked.
  for (auto hive : {registry::Hive::LocalMachine, registry::Hive::CurrentUser}) {
    RegDeleteTreeW(root_of(hive), wide(m_root).c_str());
  }
}

void RegistrySeed::put(registry::Hive hive, std::string_view key, std::string_view name, std::uint32_t type,
                       const std::vector<std::uint8_t>& data) {
  HKEY handle = nullptr;
  const std::wstring path = wide(m_root + "\\" + std::string(key));
  // RegCreateKeyExW creates any missing keys along the path or opens an existing one.
  // KEY_WOW64_64KEY selects the 64-bit view of the registry.
  if (RegCreateKeyExW(root_of(hive), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                      &handle, nullptr) != ERROR_SUCCESS) {
    // put returns nothing, so a failure is thrown and gtest reports it as an uncaught exception.
    throw std::runtime_error("cannot create the test key");
  }
  const LSTATUS set =
      RegSetValueExW(handle, wide(name).c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  // The handle is closed before the result is checked, so the throw below does not leave it open.
  RegCloseKey(handle);
  if (set != ERROR_SUCCESS) throw std::runtime_error("cannot write the test value");
}

}  // namespace platform::testing
