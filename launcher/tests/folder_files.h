// Filling a test's game folder with files, listing it back, the digests a manifest publishes for
// them, and files of the player's own that the launcher must leave alone, for the content tests.
#pragma once

#include "src/hash.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// The files directly in `folder` (not below it), by name, with their contents.
inline std::map<std::string, std::string> contents_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Files of the player's own whose names have the form "<name>.<digits>-<digits>" followed by
// ".tmp", ".part" or ".replaced", with no "mod.ini" beside them: no sweep of the launcher's
// temporary siblings removes or renames them.
inline const std::map<std::string, std::string> player_files_named_like_siblings = {
    {"notes.2024-05.tmp", "my notes"},
    {"video.1-2.part", "my video"},
    {"mod.ini.2023-11.replaced", "my old settings"},
};

// The SHA-256 of `bytes` as the manifest writes it.
inline std::string sha_of(std::string_view bytes) {
  hash::Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

}  // namespace app_lib::testing
