// Argument reading and the command handler.
#include "src/command.h"

#include "common/log.h"

#include <exception>

namespace app_lib {
namespace {

namespace json = common::json;

// Runs a body; whatever it throws still answers the call.
shell::Outcome run_body(const Command& command, const shell::AppHandle& app, const shell::Payload& payload) {
  // The arguments are built inside the try so that a parse failure that throws is also turned into
  // a rejection. catch (...) covers exceptions that are not std::exception.
  std::string what;
  try {
    const CommandArgs args(command.name, payload);
    return command.body(app, args);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  common::log::get("app_lib")->error("command {} failed: {}", command.name, what);
  return shell::Rejected{"internal error: " + what};
}

}  // namespace

ArgError::ArgError(std::string_view key, std::string_view command, std::string_view detail)
    : m_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
             "`: " + std::string(detail)) {}

CommandArgs::CommandArgs(std::string_view command, const shell::Payload& payload) : m_command(command) {
  if (const auto* text = std::get_if<shell::JsonArgs>(&payload)) {
    // An empty JSON text counts as "{}", so a call without arguments reads every key as absent
    // rather than failing.
    m_parsed = json::parse(text->text.empty() ? std::string_view("{}") : std::string_view(text->text));
  } else {
    // With a bytes payload, every later find fails with the bytes-payload message.
    m_bytes = true;
  }
}

ArgResult<const json::Value*> CommandArgs::find(std::string_view key) const {
  if (m_bytes) {
    return invalid(key, "command " + std::string(m_command) + " expected a value for key " +
                            std::string(key) + " but the IPC call used a bytes payload");
  }
  // A parse error is kept and reported on each find, not when the object is constructed.
  if (!*m_parsed) return invalid(key, m_parsed->error().describe());
  const json::Value* found = nullptr;
  // A top-level value that is not an object leaves found null, the same as an absent key.
  if (const auto* members = std::get_if<json::Object>(&(*m_parsed)->data())) {
    for (const auto& [name, value] : *members) {
      if (name != key) continue;
      // A key given twice is an error rather than first-wins, so the command never picks one of
      // two values silently.
      if (found != nullptr) return invalid(key, "duplicate field `" + std::string(key) + "`");
      found = &value;
    }
  }
  // nullptr means the key is absent; callers answer that with missing() when the key is required.
  return found;
}

ArgError CommandArgs::missing(std::string_view key) const {
  return invalid(key, "command " + std::string(m_command) + " missing required key " + std::string(key));
}

ArgError CommandArgs::invalid(std::string_view key, std::string_view detail) const {
  return ArgError(key, m_command, detail);
}

json::Result<std::string> read_path_text(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return text.error();
  if (text->find('\0') != std::string::npos) {
    // A NUL is refused even though it is valid JSON, so no path text carries one.
    return json::Error({}, "invalid value: " + v.unexpected() + ", expected a path without NUL", v.end());
  }
  return text;
}

json::Result<std::vector<std::string>> read_path_texts(const json::Value& v) {
  return json::read_array(v, "a sequence", read_path_text);
}

shell::CommandHandler make_command_handler(std::span<const Command> table) {
  return [table](const shell::AppHandle& app, std::string_view name, shell::Payload& payload,
                 shell::Reply& reply) {
    const Command* command = nullptr;
    // The loop does not stop at a match, so if a name appears twice in the table, the last row
    // wins.
    for (const auto& row : table) {
      if (row.name == name) command = &row;
    }
    // Returning false lets the dispatcher treat the name as not handled here.
    if (command == nullptr) return false;
    // The reply and the payload are moved into the posted task, so the handler returns at once and
    // the body runs later on the task queue. run_body's outcome then resolves or rejects that
    // reply.
    app.tasks().post_answering(std::move(reply),
                               [app, command, payload = std::move(payload)](shell::Reply& answer) mutable {
                                 shell::Outcome outcome = run_body(*command, app, payload);
                                 if (auto* ok = std::get_if<shell::Resolved>(&outcome)) {
                                   answer.resolve(std::move(ok->json));
                                 } else {
                                   answer.reject(std::move(std::get<shell::Rejected>(outcome).text));
                                 }
                               });
    return true;
  };
}

}  // namespace app_lib
