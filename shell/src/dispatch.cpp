// Decoding of call messages and the dispatch of one call.
#include "shell/dispatch.h"

#include "facilities.h"
#include "shell/channel.h"
#include "updater_facility.h"

#include "common/log.h"
#include "common/strict_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace shell {
namespace {

namespace cj = common::json;

// Commands with this prefix go to the facility table after a permission check; every other command
// goes to the application's handler.
constexpr std::string_view plugin_prefix = "plugin:";

void write_json(const cj::Value& v, std::string& out);

// Re-serializes a strictly parsed value compactly. Object members are written in their stored
// order, and floats are copied from their stored text rather than reformatted.
struct JsonWriter {
  std::string& out;
  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { out += std::to_string(i); }
  void operator()(std::uint64_t u) const { out += std::to_string(u); }
  void operator()(const cj::Float& f) const { out += f.text; }
  void operator()(const std::string& s) const { out += nlohmann::json(s).dump(); }
  void operator()(const cj::Array& items) const {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      write_json(items[i], out);
    }
    out += ']';
  }
  void operator()(const cj::Object& members) const {
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      out += nlohmann::json(members[i].first).dump();
      out += ':';
      write_json(members[i].second, out);
    }
    out += '}';
  }
};

void write_json(const cj::Value& v, std::string& out) {
  std::visit(JsonWriter{out}, v.data());
}

// Every decoding failure shares this prefix. When an id is present, receive answers the call with
// the text; otherwise the text is only logged.
CallError invalid(std::optional<std::uint64_t> id, const std::string& detail) {
  return CallError(id, "invalid call message: " + detail);
}

// Reads the top-level "id" of a message that the strict reader refused (a lone surrogate, too
// deep a nesting, trailing text), so that the call is still answered. The page writes the id
// first; the scan stops at the first thing it cannot read.
class LeadingId final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // sax_parse is run non-strict and stops at the first parse error. The result is therefore
  // whatever id was seen before the failure: {"id":7,"cmd":...} with a bad string later still
  // yields 7.
  static std::optional<std::uint64_t> in(std::string_view message) {
    LeadingId scan;
    nlohmann::json::sax_parse(message, &scan, nlohmann::json::input_format_t::json, false);
    return scan.m_id;
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t n) override {
    // Only the first unsigned positive integer directly after a top-level "id" key counts. A
    // negative id arrives through number_integer and is ignored, and so is 0.
    if (m_depth == 1 && m_at_id && !m_id && n > 0) m_id = n;
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  // A key only marks the id position at depth 1. Any value or container start clears the mark, so
  // "id":{"x":5} yields nothing.
  bool key(string_t& k) override {
    m_at_id = m_depth == 1 && k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Returning false aborts the scan while keeping the id already found.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    m_at_id = false;
    return true;
  }
  bool open() {
    m_at_id = false;
    ++m_depth;
    return true;
  }
  bool close() {
    --m_depth;
    return true;
  }

  std::size_t m_depth = 0;
  bool m_at_id = false;
  std::optional<std::uint64_t> m_id;
};

// The id of a message that parsed but is no valid call record (a key given twice, an array of the
// wrong length): the one "id" member of an object, or the first item of an array, when it is a
// positive integer.
std::optional<std::uint64_t> record_id(const cj::Value& root) {
  const cj::Value* id = nullptr;
  // For an array record the id is the first item, whatever the array's length.
  if (const auto* items = std::get_if<cj::Array>(&root.data())) {
    if (!items->empty()) id = &items->front();
  } else if (const auto* members = std::get_if<cj::Object>(&root.data())) {
    for (const auto& [key, value] : *members) {
      if (key != "id") continue;
      // Comment says it.
      if (id != nullptr) return std::nullopt;  // two ids: neither names the call
      id = &value;
    }
  }
  if (id == nullptr) return std::nullopt;
  auto n = cj::read_u64(*id);
  // A non-integer, a value out of u64 range and zero all leave the call without an id.
  if (!n || *n == 0) return std::nullopt;
  return *n;
}

}  // namespace

// The ids of received calls that wait for their answer, so that closing can refuse them.
class PendingCalls {
 public:
  // False once closed.
  bool add(std::uint64_t id) {
    // Once closed, add refuses, so a call that arrives during shutdown is rejected at once instead
    // of waiting for an answer that close would never send.
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_ids.insert(id);
    return true;
  }
  // Whether `id` was still waiting; only then does its answer go out.
  bool settle(std::uint64_t id) {
    // Erases a single instance. A second outcome for the same id finds nothing and is dropped.
    // After close the set is empty, so answers to calls that close already rejected are dropped
    // too.
    std::lock_guard lock(m_mutex);
    const auto it = m_ids.find(id);
    if (it == m_ids.end()) return false;
    m_ids.erase(it);
    return true;
  }
  bool closed() {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }
  // Closes, and hands over every id still waiting.
  std::multiset<std::uint64_t> close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    // Leaves the set empty, so any later settle for these ids returns false.
    return std::exchange(m_ids, {});
  }

 private:
  std::mutex m_mutex;
  std::multiset<std::uint64_t> m_ids;  // the page never reuses an id, but a repeat must not lose one
  bool m_closed = false;
};

std::string compact_json(const cj::Value& value) {
  std::string out;
  write_json(value, out);
  return out;
}

// boost::system::result calls this, found by argument-dependent lookup, when value() is taken from
// an error result. It turns the CallError into a std::runtime_error carrying its text.
void throw_exception_from_error(const CallError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

// The id is recovered in three stages so that as many failures as possible can still be answered.
// After a parse failure, LeadingId scans the raw text. After a record failure, record_id reads the
// parsed tree. After that, the record's own id field is used.
boost::system::result<Call, CallError> decode_call(std::string_view message) {
  auto root = cj::parse(message);
  if (!root) return invalid(LeadingId::in(message), root.error().describe());
  static constexpr std::array<cj::FieldSpec, 4> fields{{
      {"id", {}, false},
      {"cmd", {}, false},  // required, but checked after the id is known
      {"args", {}, false},
      {"bytes", {}, false},
  }};
  auto record = cj::Record::open(*root, "call", fields, 2);
  if (!record) return invalid(record_id(*root), record.error().describe_with_path());

  Call call;
  // An absent id passes the zero check, because an empty optional never equals 0. The call then
  // goes on as one that nobody waits for. An unreadable id gives no id to answer.
  auto id = record->optional_field("id", cj::read_u64);
  if (!id) return invalid(std::nullopt, id.error().describe_with_path());
  call.id = *id;
  if (call.id == 0) return invalid(std::nullopt, "`id` must be positive");

  auto cmd = record->field("cmd", cj::read_string);
  // From here on, errors carry the id, so the page gets a rejection.
  if (!cmd) return invalid(call.id, cmd.error().describe_with_path());
  call.cmd = std::move(*cmd);

  const cj::Value* args = record->get("args");
  const cj::Value* bytes = record->get("bytes");
  if (args != nullptr && bytes != nullptr) return invalid(call.id, "both `args` and `bytes` given");
  if (bytes != nullptr) {
    auto list =
        cj::read_array(*bytes, "a sequence of bytes", [](const cj::Value& v) -> cj::Result<std::uint8_t> {
          auto n = cj::read_u16(v);
          if (!n) return n.error();
          if (*n > 255)
            return cj::Error({}, "invalid value: integer `" + std::to_string(*n) + "`, expected u8", v.end());
          return static_cast<std::uint8_t>(*n);
        });
    if (!list) return invalid(call.id, list.error().under_field("bytes").describe_with_path());
    call.payload = BytesArgs{std::move(*list)};
  } else if (args != nullptr) {
    // Arguments are re-serialized compactly. With neither field present, the payload is "{}", so
    // the facility Args parse an empty object.
    call.payload = JsonArgs{compact_json(*args)};
  } else {
    call.payload = JsonArgs{"{}"};
  }
  return call;
}

// The updater and the pending set are shared pointers. Reply sinks capture m_pending and m_channel
// by value, so an answer that arrives later still reaches live objects.
Dispatcher::Dispatcher(const Context& context, const Builder& builder, AppHandle app,
                       std::shared_ptr<Channel> channel, HostOps& host)
    : m_context(context),
      m_handler(builder.command_handler()),
      m_facilities(builder.facilities()),
      m_app(std::move(app)),
      m_channel(std::move(channel)),
      m_host(host),
      m_updater(std::make_shared<updater::Updater>(updater::settings_for(context.config), m_app)),
      m_pending(std::make_shared<PendingCalls>()) {}

void Dispatcher::dispatch(const Caller& caller, std::string_view cmd, Payload payload, Reply reply) {
  // Any exception from a handler or facility becomes a rejection instead of escaping to the caller
  // of dispatch.
  try {
    // The prefix is tested before own_origin, so pages of other origins can reach facilities where
    // the permissions allow them.
    if (cmd.starts_with(plugin_prefix)) return dispatch_facility(caller, cmd, payload, reply);
    // The launcher's own commands skip the permission set, but only for our own page.
    if (!caller.own_origin) return reply.reject("Command " + std::string(cmd) + " not allowed by ACL");
    // The handler returns false for a command it does not know, and that is answered as "not
    // found".
    if (!m_handler || !m_handler(m_app, cmd, payload, reply))
      reply.reject("Command " + std::string(cmd) + " not found");
  } catch (const std::exception& e) {
    reply.reject(std::string("internal error: ") + e.what());
  } catch (...) {
    reply.reject("internal error: unknown exception");
  }
}

void Dispatcher::dispatch_facility(const Caller& caller, std::string_view key, const Payload& payload,
                                   Reply& reply) {
  // The permission check uses the full key, before the key is split.
  if (!m_context.permissions.allows(key, caller))
    return reply.reject("Command " + std::string(key) + " not allowed by ACL");
  // For example "plugin:window|minimize" gives rest "window|minimize", facility "window" and
  // command "minimize". A key without '|', an unknown facility and a facility that was not added
  // are all "not found".
  const std::string_view rest = key.substr(plugin_prefix.size());
  const auto bar = rest.find('|');
  // m_next_listener is shared across calls, so listen ids keep increasing for the dispatcher's
  // lifetime.
  const FacilityEnv env{m_context, m_host, m_next_listener, *m_updater};
  if (bar == std::string_view::npos ||
      !run_facility(env, m_facilities, rest.substr(0, bar), rest.substr(bar + 1), payload, reply)) {
    reply.reject("Command " + std::string(key) + " not found");
  }
}

void Dispatcher::receive(const Caller& caller, std::string_view message) {
  static const auto log = common::log::get("shell::dispatch");
  auto call = decode_call(message);
  if (!call) {
    // A failure without an id is only logged, since the page could not match a reply to it.
    if (call.error().id) {
      m_channel->post_reply(*call.error().id, Rejected{call.error().text});
    } else {
      log->warn("dropped a call message: {}", call.error().text);
    }
    return;
  }
  std::string cmd = call->cmd;
  Reply::Sink sink;
  if (call->id) {
    // After close, a call with an id is rejected with closed_text without being dispatched.
    if (!m_pending->add(*call->id))
      return m_channel->post_reply(*call->id, Rejected{std::string(closed_text)});
    sink = [channel = m_channel, pending = m_pending, id = *call->id](const Outcome& outcome) {
      // settle keeps a call that close already rejected from being answered a second time.
      if (pending->settle(id)) channel->post_reply(id, outcome);
    };
  } else {
    // Without an id, a success is dropped and a rejection is only logged. cmd is captured by value
    // because the Reply may outlive this frame.
    sink = [cmd](const Outcome& outcome) {
      if (const auto* r = std::get_if<Rejected>(&outcome))
        log->warn("{} (nobody waits for it): {}", cmd, r->text);
    };
  }
  dispatch(caller, cmd, std::move(call->payload), Reply(std::move(sink)));
}

bool Dispatcher::closed() const {
  return m_pending->closed();
}

void Dispatcher::close() {
  // Each call still waiting gets one rejection. After this, closed() is true and add refuses.
  for (const std::uint64_t id : m_pending->close())
    m_channel->post_reply(id, Rejected{std::string(closed_text)});
}

}  // namespace shell
