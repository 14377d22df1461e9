// The bridge's command line: six long options, each at most once, no positional arguments and
// nothing from the environment. Numbers are read in base 10, digits only, range-checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace embervale_mumble_bridge::cli {

inline constexpr std::string_view program_name = "embervale-mumble-bridge";
inline constexpr std::string_view program_version = "0.16.0";

struct Cli {
  std::uint16_t port;
  std::optional<std::string> log_file;
  std::uint64_t watchdog_ms;
  std::string mumble_username;
  std::string mumble_host;
  std::uint16_t mumble_port;
};

// The process ends without running: help or version (status 0, standard output) or a refused
// command line (status 2, standard error, the parser's message and a usage line).
struct CliExit {
  enum class Stream { Out, Err };
  int status;
  Stream stream;
  std::string text;
};

// `args` excludes the program name. `default_host` is the compiled-in voice server host.
[[nodiscard]] std::variant<Cli, CliExit> parse(std::vector<std::string> args, std::string_view default_host);

// A whole number of digits only, at most `max`.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace embervale_mumble_bridge::cli
