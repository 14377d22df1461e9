// The legitimate forms: UTF-8 text through the platform helpers, ASCII literals, wide and char8_t
// text, and paths made from paths. The gate names none of these lines.
#include "platform/known_folders.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using platform::known_folders::environment_variable;
using platform::known_folders::path_from_utf8;
using platform::known_folders::path_to_utf8;

namespace {

// Each of these three names is an ASCII literal in a different form: string_view, char array and
// const char pointer. All three are joined onto a path below.
constexpr std::string_view folder_name = "BrannocEmbervale";
constexpr char settings_name[] = "settings.txt";
constexpr const char* log_name = "launcher.log";

namespace local {
// This getenv returns its argument unchanged. The calls are qualified with local::, so they reach
// this function and not the C library's.
const char* getenv(const char* name) {
  return name;
}
}  // namespace local

// Text becomes a path only through path_from_utf8 and goes back only through path_to_utf8. The
// environment is read through environment_variable, which yields an optional.
void helpers(const std::string& text, const fs::path& dir) {
  fs::path from_text = path_from_utf8(text);
  std::string shown = path_to_utf8(dir / from_text);
  std::optional<std::string> home = environment_variable("HOME");
  const char* ours = local::getenv("HOME");
}

void literals(fs::path dir, bool flag) {
  fs::path data("Data");
  fs::path braced{"Data"};
  fs::path copied = "Data";
  // Every operand here is either an existing path or an ASCII literal.
  auto below = dir / "Data" / "x.dll";
  auto named = dir / folder_name / settings_name / log_name;
  dir /= "Data";
  dir.append("x");
  dir += ".part";
  dir.concat(".1");
  dir.replace_extension(".tmp");
  dir.replace_filename("name.txt");
  dir = "Data";
  dir.assign("Data");
  // Both arms are fs::path, so the conditional yields a path without going through a narrow
  // string.
  fs::path chosen = flag ? fs::path("a") : dir;
  (void)(dir.extension() == ".dll");
}

// The wide and char8_t sources carry their encoding in the type. The readers used here (u8string,
// wstring and string<wchar_t>) each name theirs.
void wide_and_utf8(std::wstring_view wide, std::u8string_view utf8, const fs::path& dir) {
  fs::path wide_literal(L"Año");
  fs::path utf8_literal(u8"Año");
  fs::path from_wide(wide);
  fs::path from_utf8{utf8};
  fs::path from_utf8_string = std::u8string(utf8);
  std::u8string a = dir.u8string();
  std::wstring b = dir.wstring();
  std::u8string c = dir.generic_u8string();
  std::wstring d = dir.string<wchar_t>();
}

// Every path here is made from another path. The std::string key only serves as a map key or pair
// member and never becomes a path.
void paths(const fs::path& dir, const fs::directory_entry& entry, const std::string& key) {
  fs::path copy(entry.path());
  auto joined = dir / copy;
  fs::path assigned = dir;
  assigned /= copy;
  assigned += copy.extension();
  assigned.replace_filename(copy.filename());
  std::vector<fs::path> list{dir};
  list.emplace_back(dir);
  list.push_back(dir / "x");
  std::optional<fs::path> maybe = dir;
  std::map<std::string, fs::path> by_name;
  by_name.emplace(key, dir);
  std::map<fs::path, std::string> by_path;
  by_path.emplace(dir, key);
  by_path.try_emplace(dir, key);
  std::pair<fs::path, std::string> pair(dir, key);
  std::string tail = key.substr(1);
}

}  // namespace
