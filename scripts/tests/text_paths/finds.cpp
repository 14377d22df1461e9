// Narrow text into and out of paths, one form a line: every line marked "finding" is named.
#include "platform/os_error.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
namespace files = std::filesystem;
using Path = std::filesystem::path;
using Text = std::string;

namespace {

constexpr std::string_view accented_folder = "Año";  // finding (used in a path below)

void made(const Text& text, std::string_view view, const char* chars, const fs::path& dir) {
  fs::path direct(text);                     // finding
  fs::path braced{view};                     // finding
  fs::path copied = chars;                   // finding
  Path aliased(text);                        // finding
  files::path other_alias(view);             // finding
  std::filesystem::path spelled(text);       // finding
  auto joined = dir / text;                  // finding
  auto prefixed = fs::path("Data/" + text);  // finding
  fs::path chosen(dir.empty() ? "x" : "y");  // finding: a choice of literals is no literal
  fs::path split(                            //
      text,                                  // finding
      fs::path::format::auto_format);
  char buffer[16] = "Data";
  fs::path from_array(buffer);                    // finding
  fs::path from_range(text.begin(), text.end());  // finding
  (void)fs::exists(chars);                        // finding
  (void)(dir.extension() == view);                // finding
  (void)(dir / accented_folder);
  fs::path accented("Configuración");  // finding
  fs::path escaped("Data\xe9");        // finding
  auto split_join = dir /              //
                    view;              // finding
}

void held(const Text& text, std::string_view view) {
  std::vector<fs::path> paths;
  paths.push_back(text);     // finding
  paths.emplace_back(view);  // finding
  std::map<fs::path, int> by_path;
  by_path.try_emplace(text, 1);                   // finding
  std::optional<fs::path> maybe(text);            // finding
  maybe = view;                                   // finding
  auto owned = std::make_unique<fs::path>(text);  // finding
}

platform::Result<fs::path> returned(const Text& text) {
  return text;  // finding
}

void changed(const Text& text, std::string_view view, const char* chars, fs::path dir) {
  dir /= text;                   // finding
  dir.append(view);              // finding
  dir += text;                   // finding
  dir.concat(chars);             // finding
  dir = text;                    // finding
  dir.assign(view);              // finding
  dir.replace_filename(text);    // finding
  dir.replace_extension(chars);  // finding
}

void read(const fs::path& dir, const fs::path* pointer) {
  Text a = dir.string();                       // finding
  Text b = pointer->string();                  // finding
  Text c = dir.generic_string();               // finding
  Text d = dir.filename().string();            // finding
  Text e = dir.c_str();                        // finding
  Text f = dir.native();                       // finding
  Text g = dir;                                // finding
  const char* home = std::getenv("HOME");      // finding
  const char* secure = secure_getenv("HOME");  // finding
  const char* plain = getenv("HOME");          // finding
}

}  // namespace
