// Filling a test's game folder with files, listing it back, and the digests a manifest publishes
// for them, for the content tests.
#pragma once

#include "src/hash.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::testing {

// Writes `content` to `p`, creating missing folders.
inline void write(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every entry under `root` as a relative path, folders (not links to them) with a trailing "/", sorted.
inline std::vector<std::string> listing(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(e.path().lexically_relative(root).generic_string() +
                  (std::filesystem::is_directory(e.symlink_status()) ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every regular file under `root` (links too, not folders), as paths relative to it.
inline std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.insert(e.path().lexically_relative(root).generic_string());
  }
  return out;
}

// The SHA-256 of `bytes` as the manifest writes it.
inline std::string sha_of(std::string_view bytes) {
  hash::Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

}  // namespace app_lib::testing
