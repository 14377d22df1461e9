// Known folders on Linux: the local data folder, /proc/self/exe and the Wine prefix's drive C.
#include "platform/known_folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::known_folders {
namespace {

Result<std::filesystem::path> home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return OsError(ENOENT, "HOME is not set");
  return std::filesystem::path(h);
}

// The folder `variable` names, when it names an absolute one: a relative value would put data under
// whatever folder the program was started from.
std::optional<std::filesystem::path> absolute_folder(std::string_view variable) {
  auto value = environment_variable(variable);
  if (!value || !value->starts_with('/')) return std::nullopt;
  return path_from_utf8(*value);
}

}  // namespace

Result<std::filesystem::path> local_app_data() {
  if (auto local = absolute_folder("LOCALAPPDATA")) return *local;
  if (auto xdg = absolute_folder("XDG_DATA_HOME")) return *xdg;
  auto h = home();
  if (!h) return h.error();
  return *h / ".local" / "share";
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return OsError(ec.value());
  return exe;
}

Result<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return exe.error();
  return exe->parent_path();
}

Result<std::filesystem::path> program_files() {
  std::filesystem::path prefix;
  if (const char* wine = std::getenv("WINEPREFIX"); wine != nullptr && *wine != '\0') {
    prefix = wine;
  } else {
    auto h = home();
    if (!h) return h.error();
    prefix = *h / ".wine";
  }
  return prefix / "drive_c" / "Program Files";
}

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  // Linux paths are bytes; the JSON writer replaces what is not UTF-8.
  return path.string();
}

}  // namespace platform::known_folders
