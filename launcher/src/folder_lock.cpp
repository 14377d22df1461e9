// The registry of per-folder locks, keyed by the folder's canonical form.
#include "src/folder_lock.h"

#include "platform/known_folders.h"

#include <map>
#include <string>
#include <system_error>

namespace app_lib::folder_lock {
namespace fs = std::filesystem;

std::shared_ptr<std::mutex> of(const fs::path& folder) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) key = folder.lexically_normal();
  if (key.has_parent_path() && !key.has_filename()) key = key.parent_path();  // "dir/" is "dir"
  std::lock_guard lock(guard);
  auto& slot = locks[platform::known_folders::path_to_utf8(key)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace app_lib::folder_lock
