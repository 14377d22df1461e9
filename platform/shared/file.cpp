// The whole-file replace and the recovery of interrupted replaces, built on the file primitives
// both platforms implement.
#include "platform/file.h"

#include "platform/known_folders.h"

#include <optional>

namespace platform::file {
namespace {

// Closed on return: Windows cannot move a file that is still open.
Result<void> write_flushed(const std::filesystem::path& path, std::string_view bytes) {
  auto file = create_truncate(path);
  if (!file) return file.error();
  if (auto written = write_all(*file, bytes); !written) return written.error();
  return flush(*file);
}

}  // namespace

std::optional<std::filesystem::path> sibling_target(const std::filesystem::path& sibling,
                                                    std::string_view suffix) {
  const std::string text = known_folders::path_to_utf8(sibling.filename());
  std::string_view name = text;
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view id = name.substr(dot + 1);
  const auto dash = id.find('-');
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dash == std::string_view::npos || !digits(id.substr(0, dash)) || !digits(id.substr(dash + 1))) {
    return std::nullopt;
  }
  return sibling.parent_path() / known_folders::path_from_utf8(name.substr(0, dot));
}

boost::system::result<void, ReplaceError> replace_whole(const std::filesystem::path& path,
                                                        std::string_view bytes) {
  const std::filesystem::path temp = unique_sibling(path, ".tmp");
  auto failed = [&](OsError error, ReplaceStep step) {
    (void)file::remove(temp);
    return ReplaceError{std::move(error), step};
  };
  if (auto placed = write_flushed(temp, bytes); !placed)
    return failed(placed.error(), ReplaceStep::WriteTemporary);
  if (auto placed = replace(temp, path); !placed) return failed(placed.error(), ReplaceStep::Rename);
  return {};
}

Result<void> recover_interrupted_replaces(const std::filesystem::path& folder) {
  auto names = list_files(folder);
  if (!names) return names.error();
  std::optional<OsError> first_failure;
  for (const auto& name : *names) {
    const std::filesystem::path sibling = folder / name;
    if (sibling_target(sibling, ".tmp")) {
      (void)file::remove(sibling);  // what stays is tried again next time
      continue;
    }
    const auto target = sibling_target(sibling, ".replaced");
    if (!target) continue;
    // A name that holds a file holds a whole one, newer than what was moved aside.
    auto restored = rename_unless_taken(sibling, *target);
    if (restored && !*restored) {
      (void)file::remove(sibling);  // a loaded module stays until it is released
    } else if (!restored && !first_failure) {
      first_failure = OsError(restored.error().code(), "cannot put " + known_folders::path_to_utf8(sibling) +
                                                           " back: " + restored.error().message());
    }
  }
  if (first_failure) return *first_failure;
  return {};
}

}  // namespace platform::file
