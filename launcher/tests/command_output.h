// The standard output and error of a command line run by /bin/sh, for checking files with the
// tools a user would (sqlite3, zipinfo).
#pragma once

#include <cstdio>
#include <string>

namespace app_lib::testing {

inline std::string command_output(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

}  // namespace app_lib::testing
