// Logger registry, line format and the environment filter.
#include "common/log.h"

#include "platform/known_folders.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>

namespace common::log {
namespace {

// Upper-case level padded to five characters: "ERROR", "WARN ", "INFO ".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // The table is indexed by spdlog's level number in order from trace to off, so critical also
  // shows as ERROR. Every entry is five characters wide to keep the columns aligned.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                                 "ERROR", "ERROR", "OFF  "};
    const auto text = names[static_cast<std::size_t>(msg.level)];
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog copies formatters through clone, so the flag must hand out a fresh instance of itself.
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// One process-wide state behind one mutex: the loggers by module path, the parsed rules, the level
// for paths no rule matches (error until init runs) and the single stderr sink that every logger
// shares.
struct Registry {
  std::mutex mutex;
  // The transparent comparator lets get look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<Rule> rules;
  spdlog::level::level_enum fallback = spdlog::level::err;
  spdlog::sink_ptr sink;
};

Registry& registry() {
  static Registry r;
  return r;
}

spdlog::sink_ptr make_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // Time is written in UTC with a literal Z. %^ and %$ bound the colored range, so only the padded
  // level from the '*' flag is colored.
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
  sink->set_formatter(std::move(formatter));
  return sink;
}

// Matches whole path segments only: "app_lib" covers "app_lib" and "app_lib::voice" but not
// "app_library"; an empty prefix covers everything.
bool is_prefix_of(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return true;
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path.substr(prefix.size()).starts_with("::");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},  {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"off", spdlog::level::off}};
  for (const auto& [n, level] : names) {
    // Only the input is lowered, since the table is already lower case, so "INFO" and "Warning"
    // both match.
    if (name.size() == n.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return level;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<Rule> parse_filter(std::string_view text) {
  std::vector<Rule> rules;
  while (!text.empty()) {
    // Example: " info, app_lib::voice = debug,,x=loud" gives an empty-prefix rule at info and an
    // app_lib::voice rule at debug; the empty item and the unknown level "loud" are dropped. Each
    // item is split at its first '=', so "=debug" yields an empty prefix.
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(item)) rules.push_back({"", *level});
      continue;
    }
    if (auto level = level_named(trim(item.substr(eq + 1))))
      rules.push_back({std::string(trim(item.substr(0, eq))), *level});
  }
  return rules;
}

spdlog::level::level_enum level_for(const std::vector<Rule>& rules, std::string_view module_path,
                                    spdlog::level::level_enum fallback) {
  std::optional<std::size_t> best_len;
  spdlog::level::level_enum best = fallback;
  for (const auto& rule : rules) {
    if (!is_prefix_of(rule.prefix, module_path)) continue;
    // The >= lets the later of two equally long prefixes win. With
    // "app_lib=info,app_lib::voice=debug", "app_lib::voice::mic" gets debug, "app_lib::net" gets
    // info and "other" gets the fallback.
    if (!best_len || rule.prefix.size() >= *best_len) {
      best_len = rule.prefix.size();
      best = rule.level;
    }
  }
  return best;
}

void init(spdlog::level::level_enum default_level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto env = platform::known_folders::environment_variable("SPDLOG_LEVEL");
  r.rules = env ? parse_filter(*env) : std::vector<Rule>{};
  r.fallback = default_level;
  // Loggers made before this call still carry levels from the earlier rules, so every existing one
  // is given its level again here.
  for (auto& [path, logger] : r.loggers) logger->set_level(level_for(r.rules, path, r.fallback));
}

std::shared_ptr<spdlog::logger> get(std::string_view module_path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(module_path); it != r.loggers.end()) return it->second;
  if (!r.sink) r.sink = make_sink();
  auto logger = std::make_shared<spdlog::logger>(std::string(module_path), r.sink);
  logger->set_level(level_for(r.rules, module_path, r.fallback));
  // Every message is flushed as soon as it is written.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(module_path), logger);
  return logger;
}

void LogIfThrew::operator()(const std::exception_ptr& e) const {
  // A null pointer means the task finished without an exception.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    get(module_path)->error("{} ended by an exception: {}", task, ex.what());
  } catch (...) {
    get(module_path)->error("{} ended by an exception", task);
  }
}

}  // namespace common::log
