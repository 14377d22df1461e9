// Test fixtures on disk shared by every test suite: a temporary folder of the test's own and
// small file helpers. Linked only into tests.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace common::testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  // `prefix` names the folder ("<prefix>-XXXXXX") so leftovers can be traced to their suite.
  explicit TempDir(std::string_view prefix = "embervale-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// The whole file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The names of the entries of `dir` (not recursive), sorted; empty when it cannot be read.
[[nodiscard]] std::set<std::string> names_in(const std::filesystem::path& dir);

// Writes a "#!/bin/sh" script with `body` and makes it executable, creating missing folders.
void write_script(const std::filesystem::path& path, std::string_view body);

}  // namespace common::testing
