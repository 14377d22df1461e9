// The launcher's temporary siblings (their names made and read), the whole-file replace and the
// recovery of interrupted replaces, built on the file primitives both platforms implement.
#include "platform/file.h"

#include "platform/known_folders.h"
#include "platform/process.h"

#include "replace_siblings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <string>

namespace platform::file {
namespace {

// What sets the launcher's siblings apart from every other file: no player's file carries it.
constexpr std::string_view sibling_mark = ".embervale-";

// Closed on return: Windows cannot move a file that is still open.
Result<void> write_flushed(const std::filesystem::path& path, std::string_view bytes) {
  auto file = create_truncate(path);
  if (!file) return file.error();
  if (auto written = write_all(*file, bytes); !written) return written.error();
  return flush(*file);
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

struct SiblingName {
  std::string_view target;  // the file name the sibling was made for
  std::string_view suffix;  // what follows the mark and its "<pid>-<n>"
};

// "x.dll" and ".part" for "x.dll.embervale-12-3.part"; nullopt for a name without the mark.
std::optional<SiblingName> split_sibling_name(std::string_view name) {
  for (auto at = name.rfind(sibling_mark); at != std::string_view::npos && at > 0;
       at = name.rfind(sibling_mark, at - 1)) {
    const std::string_view rest = name.substr(at + sibling_mark.size());
    const std::string_view id = rest.substr(0, rest.find('.'));
    const auto dash = id.find('-');
    if (dash != std::string_view::npos && is_digits(id.substr(0, dash)) && is_digits(id.substr(dash + 1))) {
      return SiblingName{name.substr(0, at), rest.substr(id.size())};
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view suffix) {
  static std::atomic<unsigned long long> next{0};
  std::filesystem::path out = target;
  out += known_folders::path_from_utf8(std::string(sibling_mark) + std::to_string(process::own_id()) + "-" +
                                       std::to_string(next++) + std::string(suffix));
  return out;
}

std::optional<std::filesystem::path> sibling_target(const std::filesystem::path& sibling,
                                                    std::string_view suffix) {
  const std::string name = known_folders::path_to_utf8(sibling.filename());
  const auto split = split_sibling_name(name);
  if (!split || split->suffix != suffix) return std::nullopt;
  return sibling.parent_path() / known_folders::path_from_utf8(split->target);
}

bool has_sibling_mark(std::string_view name) {
  std::string folded(name);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return split_sibling_name(folded).has_value();
}

void discard_moved_aside(const std::filesystem::path& aside, const std::filesystem::path& target) {
  if (file::remove(aside)) return;
  (void)rename_unless_taken(aside, unique_sibling(target, superseded_suffix));
}

boost::system::result<void, ReplaceError> replace_whole(const std::filesystem::path& path,
                                                        std::string_view bytes) {
  const std::filesystem::path temp = unique_sibling(path, temporary_suffix);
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
    // New bytes that never reached their name, and old files whose replace finished.
    if (sibling_target(sibling, temporary_suffix) || sibling_target(sibling, superseded_suffix)) {
      (void)file::remove(sibling);  // what stays (a loaded module) is tried again next time
      continue;
    }
    const auto target = sibling_target(sibling, moved_aside_suffix);
    if (!target) continue;
    // A name that holds a file holds a whole one, newer than what was moved aside.
    auto restored = rename_unless_taken(sibling, *target);
    if (restored && !*restored) {
      discard_moved_aside(sibling, *target);
    } else if (!restored && !first_failure) {
      first_failure = OsError(restored.error().code(), "cannot put " + known_folders::path_to_utf8(sibling) +
                                                           " back: " + restored.error().message());
    }
  }
  if (first_failure) return *first_failure;
  return {};
}

}  // namespace platform::file
