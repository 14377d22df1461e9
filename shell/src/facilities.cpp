// The page facilities: application queries, event registration, window operations and queries,
// message dialogs, opening links within their scopes, process restart and exit, and the file and
// updater facilities, which answer fixed refusals.
#include "facilities.h"

#include "common/json_write.h"
#include "common/strict_json.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace shell {
namespace {

namespace cj = common::json;

// Used by every facility command that has no work on this platform.
constexpr std::string_view unsupported = "not supported on this platform";

// Encodes text as a JSON string literal, which is the form Reply::resolve expects for a string
// answer.
std::string json_text(std::string_view text) {
  return cj::dump(cj::Ordered(std::string(text)));
}

// The named arguments of one call, read with the command layer's error texts.
class Args {
 public:
  // Parsing happens once, and errors are deferred until a key is read. A command that reads no
  // arguments, such as a window operation, therefore succeeds even with unparsable JSON or a bytes
  // payload.
  Args(std::string_view command, const Payload& payload) : m_command(command) {
    if (const auto* json = std::get_if<JsonArgs>(&payload)) {
      auto parsed = cj::parse(json->text);
      if (parsed)
        m_root = std::move(*parsed);
      else
        m_parse_error = parsed.error().describe();
    } else {
      m_bytes = true;
    }
  }

  // Absent is "missing required key"; null is a wrong type, as for the launcher's commands.
  [[nodiscard]] Result<std::string> string(std::string_view key) const {
    auto v = find(key);
    if (!v) return v.error();
    // Absent only; a null value reaches read_string and fails there as a wrong type.
    if (*v == nullptr)
      return fail(key, "command " + std::string(m_command) + " missing required key " + std::string(key));
    auto text = cj::read_string(**v);
    if (!text) return fail(key, text.error().describe());
    return Result<std::string>(boost::system::in_place_value, std::move(*text));
  }

  // Absent and null are both "not given".
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const {
    return optional(key, [](const cj::Value& v) { return cj::read_string(v); });
  }

  [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const {
    return optional(key, [](const cj::Value& v) { return cj::read_i64(v); });
  }

 private:
  // The value given for `key`, or nullptr when it is absent.
  [[nodiscard]] Result<const cj::Value*> find(std::string_view key) const {
    // With a bytes payload, every key read fails with this text.
    if (m_bytes) {
      return fail(key, "command " + std::string(m_command) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
    }
    if (m_parse_error) return fail(key, *m_parse_error);
    const std::array<cj::FieldSpec, 1> fields{{{key, {}, false}}};
    // The record is opened anew for each key read. A root that cannot be opened as a record fails
    // here, with the key named in the error.
    auto record = cj::Record::open(m_root, "arguments", fields, 0);
    if (!record) return fail(key, record.error().describe());
    return record->get(key);
  }

  // T is the value_type of the reader's result, for example std::string for read_string.
  template <class F>
  auto optional(std::string_view key, F reader) const
      -> Result<std::optional<typename decltype(reader(std::declval<const cj::Value&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const cj::Value&>()))::value_type;
    auto v = find(key);
    if (!v) return v.error();
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>();
    auto value = reader(**v);
    if (!value) return fail(key, value.error().describe());
    return std::optional<T>(std::move(*value));
  }

  // For example key "url" and command "open_url" give "invalid args `url` for command `open_url`:
  // " followed by the detail.
  [[nodiscard]] Error fail(std::string_view key, const std::string& detail) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(m_command) +
                 "`: " + detail);
  }

  std::string_view m_command;
  cj::Value m_root;
  std::optional<std::string> m_parse_error;
  bool m_bytes = false;
};

void app_facility(const FacilityEnv& env, std::string_view command, const Args&, Reply& reply) {
  const AppConfig& config = env.context.config;
  if (command == "version") return reply.resolve(json_text(config.version.text()));
  if (command == "name") return reply.resolve(json_text(config.product_name));
  if (command == "identifier") return reply.resolve(json_text(config.identifier));
  reply.reject(std::string(unsupported));
}

void event_facility(const FacilityEnv& env, std::string_view command, const Args& args, Reply& reply) {
  // Events are sent to the page whether or not it listens; the page keeps its handlers and
  // drops what nobody listens to, so the back end only checks the call and numbers it.
  if (command == "listen") {
    auto event = args.string("event");
    if (!event) return reply.reject(event.error().text());
    // fetch_add returns the value before the increment, so each listen call gets a distinct number
    // from the dispatcher's shared counter.
    return reply.resolve(std::to_string(env.next_listener.fetch_add(1)));
  }
  if (command == "unlisten") {
    auto event = args.string("event");
    if (!event) return reply.reject(event.error().text());
    // unlisten only validates that an event name was given.
    return reply.resolve("null");
  }
  reply.reject(std::string(unsupported));
}

std::optional<WindowOp> window_op(std::string_view command) {
  if (command == "minimize") return WindowOp::Minimize;
  if (command == "maximize") return WindowOp::Maximize;
  if (command == "unmaximize") return WindowOp::Unmaximize;
  // The drag region's double click; the window is resizable, so it toggles like the button.
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") return WindowOp::ToggleMaximize;
  if (command == "close") return WindowOp::Close;
  if (command == "start_dragging") return WindowOp::StartDragging;
  return std::nullopt;
}

std::optional<std::string> window_query(const FacilityEnv& env, std::string_view command) {
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const auto size = [](int w, int h) { return cj::dump(cj::Ordered{{"width", w}, {"height", h}}); };
  const WindowConfig& config = env.context.config.window;
  // The static answers come from the configuration and never query the host.
  if (command == "is_maximizable") return flag(config.maximizable);
  if (command == "is_minimizable") return flag(config.minimizable);
  if (command == "is_closable") return flag(config.closable);
  if (command == "is_always_on_top") return flag(config.always_on_top);
  if (command == "is_enabled") return flag(true);
  const std::array<std::string_view, 11> live{"is_maximized", "is_minimized", "is_fullscreen", "is_focused",
                                              "is_visible",   "is_decorated", "is_resizable",  "title",
                                              "scale_factor", "inner_size",   "outer_size"};
  // Commands outside the live list return nullopt before the host is queried, so window_facility
  // rejects them as unsupported.
  if (std::find(live.begin(), live.end(), command) == live.end()) return std::nullopt;
  // One snapshot of the window state serves whichever live query matched.
  const WindowState s = env.host.window_state();
  if (command == "is_maximized") return flag(s.maximized);
  if (command == "is_minimized") return flag(s.minimized);
  if (command == "is_fullscreen") return flag(s.fullscreen);
  if (command == "is_focused") return flag(s.focused);
  if (command == "is_visible") return flag(s.visible);
  if (command == "is_decorated") return flag(s.decorated);
  if (command == "is_resizable") return flag(s.resizable);
  if (command == "title") return json_text(s.title);
  if (command == "scale_factor") return cj::dump(cj::Ordered(s.scale_factor));
  if (command == "inner_size") return size(s.inner_width, s.inner_height);
  // Only outer_size reaches this line, since every other name in the live list returned above.
  return size(s.outer_width, s.outer_height);
}

void window_facility(const FacilityEnv& env, std::string_view command, const Args&, Reply& reply) {
  if (auto op = window_op(command)) {
    // Answered first: after a close the page may be gone.
    reply.resolve("null");
    return env.host.window(*op);
  }
  if (auto answer = window_query(env, command)) return reply.resolve(std::move(*answer));
  reply.reject(std::string(unsupported));
}

template <class E, std::size_t N>
Result<E> read_choice(const Args& args, std::string_view command, std::string_view key,
                      const std::array<std::pair<std::string_view, E>, N>& choices, E fallback) {
  // Absent and null both select the fallback.
  auto text = args.optional_string(key);
  if (!text) return text.error();
  if (!*text) return fallback;
  std::string expected;
  for (const auto& [name, value] : choices) {
    // The match is case-sensitive, so "ok" does not match "Ok".
    if (**text == name) return value;
    expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
  }
  // For example kind "fatal" gives "unknown variant `fatal`, expected one of `info`, `warning`,
  // `error`".
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: unknown variant `" + **text + "`, expected one of " + expected);
}

void dialog_facility(const FacilityEnv& env, std::string_view command, const Args& args, Reply& reply) {
  if (command != "message") return reply.reject(std::string(unsupported));
  auto message = args.string("message");
  if (!message) return reply.reject(message.error().text());
  auto title = args.optional_string("title");
  if (!title) return reply.reject(title.error().text());
  constexpr std::array<std::pair<std::string_view, DialogKind>, 3> kinds{
      {{"info", DialogKind::Info}, {"warning", DialogKind::Warning}, {"error", DialogKind::Error}}};
  auto kind = read_choice(args, command, "kind", kinds, DialogKind::Info);
  if (!kind) return reply.reject(kind.error().text());
  constexpr std::array<std::pair<std::string_view, DialogButtons>, 3> buttons{
      {{"Ok", DialogButtons::Ok}, {"OkCancel", DialogButtons::OkCancel}, {"YesNo", DialogButtons::YesNo}}};
  auto chosen = read_choice(args, command, "buttons", buttons, DialogButtons::Ok);
  if (!chosen) return reply.reject(chosen.error().text());

  // The answer names the button, never its translated label.
  const auto yes = std::string_view(*chosen == DialogButtons::YesNo ? "Yes" : "Ok");
  const auto no = std::string_view(
      *chosen == DialogButtons::YesNo ? "No" : (*chosen == DialogButtons::Ok ? "Ok" : "Cancel"));
  // The facility returns before the user answers, so the Reply moves into shared ownership for the
  // dialog callback. The captured yes and no view string literals, so they stay valid until then.
  auto pending = std::make_shared<Reply>(std::move(reply));
  env.host.show_message(
      MessageDialog{std::move(*message), std::move(*title), *kind, *chosen},
      [pending, yes, no](bool affirmative) { pending->resolve(json_text(affirmative ? yes : no)); });
}

void open_target(const FacilityEnv& env, OpenVia via, const std::string& target, Reply& reply) {
  // A host error becomes the rejection text; success resolves with null.
  auto opened = env.host.open(via, target);
  if (!opened) return reply.reject(opened.error().text());
  reply.resolve("null");
}

void opener_facility(const FacilityEnv& env, std::string_view command, const Args& args, Reply& reply) {
  if (command == "open_url") {
    auto url = args.string("url");
    if (!url) return reply.reject(url.error().text());
    // The URL must fall within the global "opener" scope from the permissions.
    if (!url_in_scope(env.context.permissions.global_scope("opener"), *url)) {
      return reply.reject("Not allowed to open url " + *url);
    }
    return open_target(env, OpenVia::Opener, *url, reply);
  }
  // The opener's scope holds URLs only, so no file can be revealed.
  if (command == "reveal_item_in_dir")
    return reply.reject("Not allowed to reveal files: the opener's scope holds URLs only");
  reply.reject(std::string(unsupported));
}

void shell_facility(const FacilityEnv& env, std::string_view command, const Args& args, Reply& reply) {
  if (command != "open") return reply.reject(std::string(unsupported));
  auto path = args.string("path");
  if (!path) return reply.reject(path.error().text());
  // Whether a path may be opened is decided by shell_open_allowed before the host is called.
  if (!shell_open_allowed(*path)) return reply.reject("Not allowed to open " + *path);
  open_target(env, OpenVia::Shell, *path, reply);
}

void process_facility(const FacilityEnv& env, std::string_view command, const Args& args, Reply& reply) {
  if (command == "restart") {
    // The page is answered before the restart, since the process may be gone afterwards.
    reply.resolve("null");
    return env.host.restart();
  }
  if (command == "exit") {
    auto code = args.optional_integer("code");
    if (!code) return reply.reject(code.error().text());
    reply.resolve("null");
    // A missing or null code exits with 0.
    return env.host.exit(static_cast<int>(code->value_or(0)));
  }
  reply.reject(std::string(unsupported));
}

void fs_facility(const FacilityEnv& env, std::string_view command, const Args& args, Reply& reply) {
  // Resource ids come only from files the facility opened, and it opens none.
  if (command == "read_text_file_lines_next") return reply.reject("invalid resource id");
  // The path is read and scope-checked first, so a missing or out-of-scope path gets those
  // specific errors rather than the unsupported text.
  auto path = args.string("path");
  if (!path) return reply.reject(path.error().text());
  if (!path_in_scope(env.context.permissions.global_scope("fs"), *path))
    return reply.reject("forbidden path: " + *path);
  // A scope that allowed paths would still reach no disk: file access is not built.
  reply.reject(std::string(unsupported));
}

void updater_facility(const FacilityEnv& env, std::string_view command, const Args& args, Reply& reply) {
  // The Reply moves into the updater, which answers it later.
  if (command == "check") return env.updater.check(std::move(reply));
  if (command == "download_and_install") {
    auto event = args.string("event");
    if (!event) return reply.reject(event.error().text());
    // The event name is passed along with the Reply.
    return env.updater.download_and_install(std::move(*event), std::move(reply));
  }
  reply.reject(std::string(unsupported));
}

// A core facility with no work on this platform.
void unsupported_facility(const FacilityEnv&, std::string_view, const Args&, Reply& reply) {
  reply.reject(std::string(unsupported));
}

using Handler = void (*)(const FacilityEnv&, std::string_view command, const Args&, Reply&);

// Row: a table row that maps a facility name to its handler.
struct Row {
  std::string_view name;
  // Comment says it.
  std::optional<Facility> added_as;  // nullopt: a core facility, present in every application
  Handler run;
};

// Lookup takes the first row with a matching name. Rows with added_as answer only when that
// Facility was registered through Builder::plugin.
constexpr std::array<Row, 15> facilities{{
    {"app", std::nullopt, app_facility},
    {"event", std::nullopt, event_facility},
    {"image", std::nullopt, unsupported_facility},
    {"menu", std::nullopt, unsupported_facility},
    {"path", std::nullopt, unsupported_facility},
    {"resources", std::nullopt, unsupported_facility},
    {"tray", std::nullopt, unsupported_facility},
    {"webview", std::nullopt, unsupported_facility},
    {"window", std::nullopt, window_facility},
    {"opener", Facility::Opener, opener_facility},
    {"dialog", Facility::Dialog, dialog_facility},
    {"shell", Facility::Shell, shell_facility},
    {"process", Facility::Process, process_facility},
    {"fs", Facility::Fs, fs_facility},
    {"updater", Facility::Updater, updater_facility},
}};

const Row* find_row(std::string_view name, std::span<const Facility> added) {
  for (const Row& row : facilities) {
    if (row.name != name) continue;
    // A known facility that was not added returns nullptr, the same as an unknown name, so the
    // caller answers "not found".
    if (row.added_as && std::find(added.begin(), added.end(), *row.added_as) == added.end()) return nullptr;
    return &row;
  }
  return nullptr;
}

}  // namespace

// Returns false only when the facility is unknown or not added. An unknown command within a known
// facility is rejected by its handler, and the function still returns true.
bool run_facility(const FacilityEnv& env, std::span<const Facility> added, std::string_view facility,
                  std::string_view command, const Payload& payload, Reply& reply) {
  const Row* row = find_row(facility, added);
  if (row == nullptr) return false;
  row->run(env, command, Args(command, payload), reply);
  return true;
}

}  // namespace shell
