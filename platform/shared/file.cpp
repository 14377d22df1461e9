// The whole-file replace, built on the file primitives both platforms implement.
#include "platform/file.h"

#include <system_error>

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

boost::system::result<void, ReplaceError> replace_whole(const std::filesystem::path& path,
                                                        std::string_view bytes) {
  const std::filesystem::path temp = unique_sibling(path, ".tmp");
  auto failed = [&](OsError error, ReplaceStep step) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return ReplaceError{std::move(error), step};
  };
  if (auto placed = write_flushed(temp, bytes); !placed)
    return failed(placed.error(), ReplaceStep::WriteTemporary);
  if (auto placed = replace(temp, path); !placed) return failed(placed.error(), ReplaceStep::Rename);
  return {};
}

}  // namespace platform::file
