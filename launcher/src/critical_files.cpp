// Existence of the critical client files.
#include "src/critical_files.h"

#include "common/json_write.h"
#include "platform/known_folders.h"

#include <system_error>

namespace app_lib::critical_files {

// Each entry is rebuilt piece by piece under install_path rather than joined as one string. This
// keeps '/' the only separator on every platform, and the entry text reported back is the caller's
// own.
std::vector<std::string> missing(const std::filesystem::path& install_path,
                                 const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& entry : paths) {
    std::filesystem::path target = install_path;
    std::string_view rest = entry;
    // Pieces are split on '/' and empty pieces are dropped. "Data//SKSE/x.dll" and
    // "/Data/SKSE/x.dll" both become install_path/Data/SKSE/x.dll. A leading slash therefore
    // cannot turn the entry into an absolute path.
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const auto piece = rest.substr(0, slash);
      if (!piece.empty()) target /= platform::known_folders::path_from_utf8(piece);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    // The error_code overload keeps a failing status call from throwing. A file whose status
    // cannot be read, for example for lack of permission, is reported as missing.
    std::error_code ec;
    const auto st = std::filesystem::status(target, ec);
    if (ec || !std::filesystem::exists(st)) out.push_back(entry);
  }
  return out;
}

// Only an unreadable argument is refused. Once both arguments are read, the reply is always the
// JSON array of missing entries, and it is empty when all of them exist.
shell::Outcome verify_critical_files_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  auto paths = args.required("paths", read_path_texts);
  if (!paths) return refuse(paths.error());
  return shell::Resolved{common::json::dump(
      common::json::Ordered(missing(platform::known_folders::path_from_utf8(*install_path), *paths)))};
}

}  // namespace app_lib::critical_files
