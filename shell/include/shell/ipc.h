// What travels between the page and the back end: a call's payload, its one-shot reply, and the
// handler type through which the launcher's own commands are answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

// Arguments as the page sent them: JSON text (not yet parsed; the command body parses it) or a
// raw byte payload.
struct JsonArgs {
  std::string text;
};
struct BytesArgs {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<JsonArgs, BytesArgs>;

// The answer to one call: a compact JSON value, or a rejection text (the page receives it as a
// string).
struct Resolved {
  std::string json;
};
struct Rejected {
  std::string text;
};
using Outcome = std::variant<Resolved, Rejected>;

// Answers a call exactly once. Movable, callable from any thread. A Reply destroyed without an
// answer rejects with "internal error: command ended without reply", so no call is left waiting.
class Reply {
 public:
  using Sink = std::function<void(Outcome)>;

  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // The first of resolve/reject wins; later answers are ignored.
  void resolve(std::string json);
  void reject(std::string text);
  [[nodiscard]] bool is_answered() const;

 private:
  void answer(Outcome outcome);

  struct State {
    Sink sink;
    std::atomic<bool> answered = false;
  };
  std::unique_ptr<State> m_state;
};

class AppHandle;

// Called on the thread that delivered the call. Returns false when `name` is not one of its
// commands (the Reply is then untouched and the shell rejects "Command <name> not found");
// otherwise it takes the Reply and starts the work without waiting for it.
using CommandHandler =
    std::function<bool(const AppHandle&, std::string_view name, Payload& args, Reply& reply)>;

}  // namespace shell
