// Temporary folders and file helpers for tests.
#include "common/testing/files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace common::testing {

namespace fs = std::filesystem;

// Builds "<system temp dir>/<prefix>-XXXXXX". mkdtemp replaces the six X's in the string's own
// buffer, so templ holds the created path afterwards. Throwing on failure means a constructed
// TempDir always owns an existing directory.
TempDir::TempDir(std::string_view prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
  m_path = templ;
}

// Removes the whole tree through the error_code overload, so a failed cleanup never throws out of
// a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

// Returns bare file names, sorted by the set. A missing or unreadable directory gives an empty
// set, and an error partway through stops the loop and keeps the names read so far, instead of
// throwing.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Binary mode, so line endings reach the caller unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary ofstream is flushed and closed at the end of its full expression, before
// permissions replaces every mode bit with owner read/write/execute.
void write_script(const fs::path& path, std::string_view body) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace common::testing
