// Command-line parsing over CLI11. Values are taken as text and converted here: the library's
// own integer conversion accepts signs, octal and values past the range.
#include "cli.h"

#include "deployment.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

namespace embervale_mumble_bridge::cli {
namespace {

// Both limits are held as uint64_t so they can be passed straight to parse_decimal as its `max`.
constexpr std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Builds a CLI11 check that leaves the text as it is: an empty string accepts it and any other
// string is the refusal message. With max 65535, "070" passes (read as 70), while "+5", "-1", " 5"
// and "65536" are refused.
CLI::Validator decimal_up_to(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        if (parse_decimal(text, max)) return {};
        return "invalid value '" + text + "': expected a whole number from 0 to " + std::to_string(max);
      },
      "", "decimal");
}

std::string usage() {
  return "Usage: " + std::string(program_name) + " [OPTIONS]";
}

// Used both for CLI11's own failures (through failure_message) and for the missing-value message
// from normalise, so every refusal ends with the usage line and the help hint.
std::string refusal_text(std::string_view message) {
  return std::string(message) + "\n\n" + usage() + "\n\nRun with --help for more information.\n";
}

// The options that take the following argument as their value. normalise pairs each of these with
// its value before CLI11 sees the arguments, so this list has to match the value options added in
// parse.
constexpr std::string_view value_options[] = {
    "--port", "--log-file", "--watchdog-ms", "--mumble-username", "--mumble-host", "--mumble-port"};

// Matches exact text only. "--port=80" does not match here, but normalise has already split that
// form before it checks this list.
bool takes_value(std::string_view arg) {
  return std::find(std::begin(value_options), std::end(value_options), arg) != std::end(value_options);
}

// CLI11 would take the argument after "--name=" as the value and take the next option as the
// value of "--name"; both are a missing value here. An empty value after "=" is a value.
std::optional<std::string> normalise(std::vector<std::string>& args) {
  // Any "--" argument that holds an '=' is split at the first '=', whether or not the option is
  // known. "--port=8080" becomes "--port", "8080", and "--log-file=" becomes "--log-file", "" (an
  // empty value that is kept).
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      out.push_back(arg.substr(0, eq));
      out.push_back(arg.substr(eq + 1));
      continue;
    }
    out.push_back(arg);
    // Flags and unknown arguments pass through unchanged; CLI11 refuses the unknown ones later.
    if (!takes_value(arg)) continue;
    // A following "--…", "-h" or "-V" counts as a missing value, so "--port --help" is refused
    // instead of reading "--help" as the port. Another single-dash word such as "-x" is taken as
    // the value.
    const bool next_is_option =
        i + 1 < args.size() && (args[i + 1].starts_with("--") || args[i + 1] == "-h" || args[i + 1] == "-V");
    // On this early return `args` is not reassigned, because only the end of the loop replaces it.
    if (i + 1 == args.size() || next_is_option)
      return "a value is required for '" + arg + "' but none was given";
    // Skips over the value so it is never read as an option itself. A value like "a=b" is
    // therefore kept whole.
    out.push_back(args[++i]);
  }
  args = std::move(out);
  return std::nullopt;
}

}  // namespace

// The digits-only test runs first and rejects signs, spaces, "0x" and empty text, all of which
// from_chars would otherwise handle its own way. Leading zeros are accepted.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars reports result_out_of_range for anything past 2^64−1; `value > max` then applies
  // the smaller limits. For example, "65536" with u16_max gives nullopt.
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::variant<Cli, CliExit> parse(std::vector<std::string> args, std::string_view default_host) {
  CLI::App app{"", std::string(program_name)};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(program_name) + " " + std::string(program_version));
  // app.exit sends its error text through this message, so CLI11's errors also carry the usage
  // line.
  app.failure_message([](const CLI::App*, const CLI::Error& e) { return refusal_text(e.what()); });

  // The defaults are kept as text so that capture_default_str can show them in the help, and so
  // they pass through parse_decimal below.
  std::string port = std::to_string(deployment::bridge_port);
  std::string log_file;
  std::string watchdog_ms = "5000";
  std::string mumble_username;
  std::string mumble_host(default_host);
  std::string mumble_port = std::to_string(deployment::voice_server_port);

  // With Throw, a repeated option is an error; without it, one of the values would be kept
  // silently.
  const auto once = CLI::MultiOptionPolicy::Throw;
  app.add_option("--port", port, "Puerto HTTP a bindear en 127.0.0.1")
      ->type_name("PORT")
      ->capture_default_str()
      ->multi_option_policy(once)
      ->check(decimal_up_to(u16_max));
  // The handle is kept so that count() can tell an absent --log-file from one given with an empty
  // value.
  auto* log_file_opt =
      app.add_option(
             "--log-file", log_file,
             "Path opcional para logging a archivo (además de stdout). El launcher puede redireccionar el "
             "stream stdout/stderr a ese archivo al spawnar")
          ->type_name("LOG_FILE")
          ->multi_option_policy(once);
  app.add_option("--watchdog-ms", watchdog_ms,
                 "Si no llegó /pos en este intervalo, desactivar positional audio")
      ->type_name("WATCHDOG_MS")
      ->capture_default_str()
      ->multi_option_policy(once)
      ->check(decimal_up_to(u64_max));
  app.add_option("--mumble-username", mumble_username,
                 "Username para conectarse al Mumble server. Si vacío, NO se conecta. Phase 1: solo "
                 "handshake/control channel, sin audio todavía")
      ->type_name("MUMBLE_USERNAME")
      ->multi_option_policy(once);
  app.add_option("--mumble-host", mumble_host, "Host del Mumble server")
      ->type_name("MUMBLE_HOST")
      ->capture_default_str()
      ->multi_option_policy(once);
  app.add_option("--mumble-port", mumble_port, "Puerto del Mumble server")
      ->type_name("MUMBLE_PORT")
      ->capture_default_str()
      ->multi_option_policy(once)
      ->check(decimal_up_to(u16_max));

  // A missing value refuses with status 2 before CLI11 runs at all.
  if (auto missing = normalise(args)) return CliExit{2, CliExit::Stream::Err, refusal_text(*missing)};
  try {
    // CLI11 takes the arguments last to first.
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // CLI11 raises help and version as ParseErrors with exit code 0, and app.exit writes them to
    // `out`. Every other error goes to `err` through failure_message, and any nonzero code becomes
    // status 2.
    const int code = app.exit(e, out, err);
    if (code == 0) return CliExit{0, CliExit::Stream::Out, out.str()};
    return CliExit{2, CliExit::Stream::Err, err.str()};
  }

  // Typed values passed the validators; the defaults go through the same conversion.
  Cli cli;
  // value() throws std::bad_optional_access on text outside the range. The cast cannot truncate,
  // because max is u16_max.
  cli.port = static_cast<std::uint16_t>(parse_decimal(port, u16_max).value());
  // When the option is absent the field stays nullopt; "--log-file=" stores an empty string.
  if (log_file_opt->count() > 0) cli.log_file = log_file;
  cli.watchdog_ms = parse_decimal(watchdog_ms, u64_max).value();
  cli.mumble_username = mumble_username;
  cli.mumble_host = mumble_host;
  cli.mumble_port = static_cast<std::uint16_t>(parse_decimal(mumble_port, u16_max).value());
  return cli;
}

}  // namespace embervale_mumble_bridge::cli
