// The logging facade both programs share: one spdlog logger per module path, all writing to
// standard error as "[2025-01-01T12:00:00Z INFO  module::path] message", filtered by the
// SPDLOG_LEVEL environment variable ("info", or "app_lib=info,app_lib::voice=debug", matched on
// module-path prefixes; the longest matching prefix wins).
#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::log {

struct Rule {
  std::string prefix;  // empty: every module
  spdlog::level::level_enum level;
};

// Parses a filter text; unknown level names and empty items are skipped.
[[nodiscard]] std::vector<Rule> parse_filter(std::string_view text);

// The level that `rules` give `module_path`, or `fallback` when no rule matches.
[[nodiscard]] spdlog::level::level_enum level_for(const std::vector<Rule>& rules,
                                                  std::string_view module_path,
                                                  spdlog::level::level_enum fallback);

// Sets the filter from SPDLOG_LEVEL (`default_level` when it is unset or gives no rule) and
// applies it to every logger made so far and later. Call once at start-up.
void init(spdlog::level::level_enum default_level);

// The logger for a module path such as "app_lib::voice"; made on first use. Thread-safe.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view module_path);

// Completion handler of a detached task: an exception ends only that task, logged as an error
// on `module_path`'s logger with the task's name; the process goes on.
struct LogIfThrew {
  std::string module_path;
  std::string task;
  void operator()(const std::exception_ptr& e) const;
};

}  // namespace common::log
