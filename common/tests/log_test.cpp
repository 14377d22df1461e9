/*
 * Checks two parts of the logging module. parse_filter and level_for turn a filter text into a
 * level for one module name, falling back to a given default. LogIfThrew reports what ended a
 * task. A capture per module shows that the report lands on the named module only.
 */
#include "common/log.h"

#include "common/testing/log_capture.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace logs = common::log;
using spdlog::level::level_enum;

// The default passed here (err) applies when nothing matches or nothing parses. A prefix matches
// only whole "::" segments ("app_lib" does not cover "app_libx"). Rule order is irrelevant because
// the longest prefix wins, and "warning" is read as warn.
TEST(LogFilter, PrefixRulesLongestWins) {
  struct Case {
    std::string_view filter, module;
    level_enum expected;
  };
  const Case cases[] = {
      {"", "app_lib::voice", level_enum::err},
      {"info", "app_lib::voice", level_enum::info},
      {"INFO", "app_lib", level_enum::info},
      {"app_lib=info", "app_lib::voice", level_enum::info},
      {"app_lib=info", "app_libx", level_enum::err},
      {"app_lib=info,app_lib::voice=debug", "app_lib::voice", level_enum::debug},
      {"app_lib::voice=debug,app_lib=info", "app_lib::voice", level_enum::debug},
      {"app_lib=info,app_lib::voice=debug", "app_lib::mumble", level_enum::info},
      {"warn,embervale_mumble_bridge=trace", "embervale_mumble_bridge::voice", level_enum::trace},
      {"warning", "x", level_enum::warn},
      {"nonsense, ,=", "x", level_enum::err},
      {"\xC9NFO,app_lib=d\xC9"
       "BUG",
       "app_lib", level_enum::err},  // bytes >= 0x80 name no level
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + std::string(c.module));
    EXPECT_EQ(logs::level_for(logs::parse_filter(c.filter), c.module, level_enum::err), c.expected);
  }
}

TEST(LogIfThrew, LogsWhatEndedTheTaskOnItsModule) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"finished", nullptr, {}},
      {"std exception",
       std::make_exception_ptr(std::runtime_error("socket closed")),
       {"error pump ended by an exception: socket closed"}},
      {"anything else", std::make_exception_ptr(42), {"error pump ended by an exception"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh captures for each case keep one case's lines out of the next.
    common::testing::ModuleLogCapture task_module("log_test::tasks");
    common::testing::ModuleLogCapture other_module("log_test::other");
    // A null exception_ptr logs nothing. The expected lines name the task and add what() only for
    // a std::exception.
    logs::LogIfThrew{"log_test::tasks", "pump"}(c.thrown);
    EXPECT_EQ(task_module.lines(), c.lines);
    EXPECT_TRUE(other_module.lines().empty());
  }
}
