// The command line: defaults, each option, refused values and forms, help and version.
#include "cli.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cli = embervale_mumble_bridge::cli;

namespace {

std::variant<cli::Cli, cli::CliExit> parse(std::vector<std::string> args) {
  return cli::parse(std::move(args), "voice.example.test");
}

// Both value forms are covered, "--name value" and "--name=value". The value 18446744073709551615
// is 2^64−1, so watchdog_ms takes the whole 64-bit range. An empty log file name still sets
// log_file, and port 0 is accepted.
TEST(Cli, DefaultsAndEachOption) {
  const auto defaults = std::get<cli::Cli>(parse({}));
  EXPECT_EQ(defaults.port, 19999);
  EXPECT_FALSE(defaults.log_file);
  EXPECT_EQ(defaults.watchdog_ms, 5000u);
  EXPECT_EQ(defaults.mumble_username, "");
  EXPECT_EQ(defaults.mumble_host, "voice.example.test");
  EXPECT_EQ(defaults.mumble_port, 64738);

  const auto given_or_exit =
      parse({"--mumble-port", "1", "--port=0", "--log-file", "", "--watchdog-ms", "18446744073709551615",
             "--mumble-username=Lydia", "--mumble-host", "h.example"});
  // On a refusal the assertion prints the refusal text, so a failing run shows why the parser
  // refused.
  ASSERT_TRUE(std::holds_alternative<cli::Cli>(given_or_exit)) << std::get<cli::CliExit>(given_or_exit).text;
  const auto& given = std::get<cli::Cli>(given_or_exit);
  EXPECT_EQ(given.port, 0);
  ASSERT_TRUE(given.log_file);
  EXPECT_EQ(*given.log_file, "");
  EXPECT_EQ(given.watchdog_ms, 18446744073709551615ull);
  EXPECT_EQ(given.mumble_username, "Lydia");
  EXPECT_EQ(given.mumble_host, "h.example");
  EXPECT_EQ(given.mumble_port, 1);

  // An empty user name is the same as none; "=" with nothing after it is still a value.
  EXPECT_EQ(std::get<cli::Cli>(parse({"--mumble-username="})).mumble_username, "");
  // The empty "=" value must not swallow the next argument: "--port" stays an option and 7 its
  // value.
  const auto empty_then_port = parse({"--mumble-username=", "--port", "7"});
  ASSERT_TRUE(std::holds_alternative<cli::Cli>(empty_then_port));
  EXPECT_EQ(std::get<cli::Cli>(empty_then_port).mumble_username, "");
  EXPECT_EQ(std::get<cli::Cli>(empty_then_port).port, 7);
  // A value beginning with a dash is taken when it is not itself an option; RefusedForms shows
  // that "--port" or "-h" in a value's place is refused.
  EXPECT_EQ(std::get<cli::Cli>(parse({"--mumble-username", "-dash"})).mumble_username, "-dash");
  EXPECT_EQ(std::get<cli::Cli>(parse({"--watchdog-ms", "0"})).watchdog_ms, 0u);
}

// Leading zeros are allowed and read as decimal ("010" is 10). Signs, spaces, hex, an empty value
// and anything past 65535 are refused with status 2. 18446744073709551616 is one past 2^64−1, so
// it must be refused rather than wrap.
TEST(Cli, NumbersAreDecimalDigitsInRange) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint64_t> port;  // empty: refused
  };
  const Case cases[] = {
      {{"--port", "65535"}, 65535},       {{"--port", "010"}, 10},
      {{"--port=00019999"}, 19999},       {{"--port", "65536"}, std::nullopt},
      {{"--port", "-1"}, std::nullopt},   {{"--port=-1"}, std::nullopt},
      {{"--port", "+5"}, std::nullopt},   {{"--port", " 5"}, std::nullopt},
      {{"--port", "0x10"}, std::nullopt}, {{"--port", "abc"}, std::nullopt},
      {{"--port="}, std::nullopt},        {{"--port", "18446744073709551616"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = parse(c.args);
    if (c.port) {
      ASSERT_TRUE(std::holds_alternative<cli::Cli>(r));
      EXPECT_EQ(std::get<cli::Cli>(r).port, *c.port);
    } else {
      ASSERT_TRUE(std::holds_alternative<cli::CliExit>(r));
      EXPECT_EQ(std::get<cli::CliExit>(r).status, 2);
    }
  }
  // watchdog_ms ends at 2^64−1, so one past it is refused, and so is a negative in the "=" form.
  const auto watchdog_over = parse({"--watchdog-ms", "18446744073709551616"});
  EXPECT_EQ(std::get<cli::CliExit>(watchdog_over).status, 2);
  const auto watchdog_negative = parse({"--watchdog-ms=-1"});
  EXPECT_EQ(std::get<cli::CliExit>(watchdog_negative).status, 2);
  // 70000 is past mumble_port's 65535. The refusal goes to standard error and names both the
  // option and the value it refused, followed by the usage text.
  const auto voice_port = parse({"--mumble-port", "70000"});
  const auto& refusal = std::get<cli::CliExit>(voice_port);
  EXPECT_EQ(refusal.status, 2);
  EXPECT_EQ(refusal.stream, cli::CliExit::Stream::Err);
  EXPECT_NE(refusal.text.find("--mumble-port"), std::string::npos);
  EXPECT_NE(refusal.text.find("70000"), std::string::npos);
  EXPECT_NE(refusal.text.find("Usage: embervale-mumble-bridge [OPTIONS]"), std::string::npos);
}

// Refused: an option given twice, even with the same value; a positional word; an unknown option;
// a short form other than -h or -V; a missing value; an option or -h where a value belongs; and an
// upper-case name, since option names match by case.
TEST(Cli, RefusedForms) {
  const std::vector<std::string> cases[] = {
      {"--port", "1", "--port", "2"},
      {"--port=1", "--port=1"},
      {"--mumble-username", "a", "--mumble-username", "b"},
      {"extra"},
      {"--bogus", "1"},
      {"-p", "1"},
      {"--port"},
      {"--mumble-username", "--port", "5"},
      {"--log-file", "-h"},
      {"--MUMBLE-PORT", "1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<cli::CliExit>(r));
    const auto& exit = std::get<cli::CliExit>(r);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stream, cli::CliExit::Stream::Err);
    EXPECT_NE(exit.text.find("Usage: embervale-mumble-bridge [OPTIONS]"), std::string::npos);
  }
}

TEST(Cli, HelpAndVersionGoToStandardOutput) {
  for (std::string flag : {"--version", "-V"}) {
    const auto r = parse({flag});
    const auto& exit = std::get<cli::CliExit>(r);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, cli::CliExit::Stream::Out);
    EXPECT_EQ(exit.text, "embervale-mumble-bridge 0.16.0\n");
  }
  // Help is asked after a valid option, so it still wins with status 0 on standard output.
  for (std::string flag : {"--help", "-h"}) {
    const auto r = parse({"--port", "1", flag});
    const auto& exit = std::get<cli::CliExit>(r);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, cli::CliExit::Stream::Out);
    EXPECT_TRUE(exit.text.starts_with("Usage: embervale-mumble-bridge [OPTIONS]")) << exit.text;
    // Every option is listed with its value name, and the defaults in force are shown,
    // the voice server host being the one the caller passed in.
    for (std::string_view part :
         {"--port PORT", "19999", "--log-file LOG_FILE", "--watchdog-ms WATCHDOG_MS", "5000",
          "--mumble-username MUMBLE_USERNAME", "--mumble-host MUMBLE_HOST", "voice.example.test",
          "--mumble-port MUMBLE_PORT", "64738", "--help", "--version"}) {
      EXPECT_NE(exit.text.find(part), std::string::npos) << part << "\n" << exit.text;
    }
  }
}

// The variables are removed right after parsing, ahead of the checks, so a failed check does not
// leave them set for later tests.
TEST(Cli, TheEnvironmentIsNotRead) {
  ::setenv("MUMBLE_USERNAME", "FromEnv", 1);
  ::setenv("PORT", "1234", 1);
  const auto r = std::get<cli::Cli>(parse({}));
  ::unsetenv("MUMBLE_USERNAME");
  ::unsetenv("PORT");
  EXPECT_EQ(r.mumble_username, "");
  EXPECT_EQ(r.port, 19999);
}

}  // namespace
