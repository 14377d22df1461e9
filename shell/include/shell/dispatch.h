// The command bridge shared by both hosts: decodes the page's call messages, checks "plugin:"
// keys against the permission set and runs the page facilities, passes every other name to the
// launcher's command handler when the caller is our own page, and answers every call once.
#pragma once

#include "shell/app.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/error.h"
#include "shell/host_ops.h"
#include "shell/ipc.h"
#include "shell/permissions.h"

#include "common/strict_json.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

namespace updater {
class Updater;
}
class PendingCalls;

// One decoded call message: {"id": n, "cmd": name, "args": value} or {..., "bytes": [..]}.
struct Call {
  std::optional<std::uint64_t> id;  // absent: nobody waits for the answer
  std::string cmd;
  Payload payload;
};

// Fails with "invalid call message: <detail>"; `id` is reported when it could be read.
struct CallError {
  CallError() = default;
  CallError(std::optional<std::uint64_t> id_, std::string text_) : id(id_), text(std::move(text_)) {}
  std::optional<std::uint64_t> id;
  std::string text;
};
[[noreturn]] void throw_exception_from_error(const CallError& e, const boost::source_location& loc);
[[nodiscard]] boost::system::result<Call, CallError> decode_call(std::string_view message);

// Compact text of a strictly read value that keeps what strict reading checks again: member
// order, repeated keys and numbers as written.
[[nodiscard]] std::string compact_json(const common::json::Value& value);

class Dispatcher {
 public:
  // Keeps references to `context` and `host`, which must outlive it; copies the builder's
  // handler and facility list. Answers of decoded messages go to `channel`.
  Dispatcher(const Context& context, const Builder& builder, AppHandle app, std::shared_ptr<Channel> channel,
             HostOps& host);

  // Answers `reply` exactly once, now or later from another thread; a body that throws is
  // answered "internal error: <what>". Call on the host thread.
  void dispatch(const Caller& caller, std::string_view cmd, Payload payload, Reply reply);

  // Decodes a message from the page and dispatches it; the answer goes to the app's channel. A
  // message that cannot be decoded is answered with the decoding error when its id is readable,
  // else logged.
  void receive(const Caller& caller, std::string_view message);

  // The window is gone: every received call still waiting is refused now with `closed_text`, and
  // so is every call received from here on; an answer that comes later is dropped. Call on the
  // host thread, before the channel closes.
  void close();
  [[nodiscard]] bool closed() const;
  static constexpr std::string_view closed_text = "the window closed before the call was answered";

 private:
  void dispatch_facility(const Caller& caller, std::string_view key, const Payload& payload, Reply& reply);

  const Context& m_context;
  CommandHandler m_handler;
  std::vector<Facility> m_facilities;
  AppHandle m_app;
  std::shared_ptr<Channel> m_channel;
  HostOps& m_host;
  std::shared_ptr<updater::Updater> m_updater;
  std::shared_ptr<PendingCalls> m_pending;
  std::atomic<std::uint32_t> m_next_listener{1};
};

}  // namespace shell
