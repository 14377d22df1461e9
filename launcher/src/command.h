// What every command body uses: the arguments of one call, read key by key inside the command's
// task; the rejection text of an argument that cannot be read; the replies; and the handler that
// runs a table of command rows.
#pragma once

#include "src/error.h"

#include "common/json_write.h"
#include "common/strict_json.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/ipc.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib {

// Why an argument could not be read: the whole rejection text,
// "invalid args `<key>` for command `<command>`: <detail>".
class ArgError {
 public:
  ArgError() = default;
  ArgError(std::string_view key, std::string_view command, std::string_view detail);
  [[nodiscard]] const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

template <class T>
using ArgResult = boost::system::result<T, ArgError>;

// The arguments of one call. Arguments that are not a JSON object hold no keys; a key given
// twice is an error; a bytes payload answers every key with the bytes-payload detail. Text that
// is not JSON at all gives the parser's message as the detail of the first key read.
class CommandArgs {
 public:
  // Both are borrowed for the life of the CommandArgs.
  CommandArgs(std::string_view command, const shell::Payload& payload);

  template <class F>
  using ReadType =
      typename decltype(std::declval<F>()(std::declval<const common::json::Value&>()))::value_type;

  // The value under `key`, read with `read` (a strict reader such as common::json::read_string).
  template <class F>
  [[nodiscard]] ArgResult<ReadType<F>> required(std::string_view key, F read) const {
    auto v = find(key);
    if (!v) return v.error();
    if (*v == nullptr) return missing(key);
    auto r = read(**v);
    if (!r) return invalid(key, r.error().message);
    return std::move(*r);
  }

  // Absent or null reads as nullopt.
  template <class F>
  [[nodiscard]] ArgResult<std::optional<ReadType<F>>> optional(std::string_view key, F read) const {
    auto v = find(key);
    if (!v) return v.error();
    if (*v == nullptr || (*v)->is_null()) return std::optional<ReadType<F>>{};
    auto r = read(**v);
    if (!r) return invalid(key, r.error().message);
    return std::optional<ReadType<F>>{std::move(*r)};
  }

 private:
  // The one value under `key`, or nullptr when the key is absent.
  [[nodiscard]] ArgResult<const common::json::Value*> find(std::string_view key) const;
  [[nodiscard]] ArgError missing(std::string_view key) const;
  [[nodiscard]] ArgError invalid(std::string_view key, std::string_view detail) const;

  std::string_view m_command;
  bool m_bytes = false;
  std::optional<common::json::Result<common::json::Value>> m_parsed;
};

// A string argument that names a path. A NUL, where the file system would end the name and so
// test or touch another file, is refused: "invalid value: string \"...\", expected a path without
// NUL".
[[nodiscard]] common::json::Result<std::string> read_path_text(const common::json::Value& v);
// A sequence of such strings.
[[nodiscard]] common::json::Result<std::vector<std::string>> read_path_texts(const common::json::Value& v);

// Replies: a value as compact JSON (null for none), a failure as its display text.
[[nodiscard]] inline shell::Outcome answer(const Result<void>& r) {
  if (!r) return shell::Rejected{r.error().display()};
  return shell::Resolved{"null"};
}

template <class T>
[[nodiscard]] shell::Outcome answer(const Result<T>& r) {
  if (!r) return shell::Rejected{r.error().display()};
  return shell::Resolved{common::json::dump(to_json(*r))};
}

template <class T>
[[nodiscard]] shell::Outcome answer(const T& value) {
  return shell::Resolved{common::json::dump(to_json(value))};
}

[[nodiscard]] inline shell::Outcome refuse(const ArgError& e) {
  return shell::Rejected{e.text()};
}

// One row of the command table: the exact name and the body that reads the arguments, runs the
// command and answers.
struct Command {
  std::string_view name;
  shell::Outcome (*body)(const shell::AppHandle& app, const CommandArgs& args);
};

// A handler over `table`: a name that matches a row byte for byte starts its body as a task on
// the app's run time and returns true at once; any other name returns false (the shell then
// answers "Command <name> not found"). A body that throws is answered
// "internal error: <what>". `table` must outlive the handler.
[[nodiscard]] shell::CommandHandler make_command_handler(std::span<const Command> table);

}  // namespace app_lib
