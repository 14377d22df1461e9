// Dispatch by message type.
#include "mumble_client/control.h"

#include "mumble_client/log_text.h"
#include "mumble_client/messages.h"
#include "mumble_client/mumble.pb.h"

#include "common/log.h"

#include <fmt/format.h>

namespace embervale_mumble_bridge::mumble_client {
namespace {

using messages::Type;
// With the WarningLimit, at most one "does not parse" warning is written per 5 seconds; the rest
// are counted and reported with the next one.
constexpr auto warning_interval = std::chrono::seconds(5);

// The function-local static looks the logger up once, on first use; C++ makes that initialisation
// thread-safe.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("embervale_mumble_bridge::mumble_client");
  return log;
}

// ParsePartialFromArray fails on malformed wire data but not on missing required fields.
template <class Message>
bool parse(Message& m, const framing::Frame& frame) {
  // Partial: a message that lacks a field the server's own definition requires still counts.
  return m.ParsePartialFromArray(frame.payload.data(), static_cast<int>(frame.payload.size()));
}

// Example: type 4 with a 12-byte payload gives "Reject (12 bytes)"; type 40, which has no name,
// gives "type 40 (12 bytes)".
std::string other_description(const framing::Frame& frame) {
  const auto name = messages::type_name(frame.type);
  return fmt::format("{} ({} bytes)", name ? std::string(*name) : fmt::format("type {}", frame.type),
                     frame.payload.size());
}

}  // namespace

ControlHandler::ControlHandler(ReceivePath& voice) : m_voice(voice), m_warnings(warning_interval) {}

// Every case returns directly except when parsing fails, where it breaks out of the switch; the
// code after the switch is therefore only the unparsed path. Reject is the only case that returns
// an Error.
std::optional<Error> ControlHandler::handle(const framing::Frame& frame) {
  // Example: two failures held back within 5 seconds, then one admitted, logs the line with " (2
  // more held back)"; a count of 0 adds nothing.
  const auto unparsed = [&] {
    if (const auto held = m_warnings.admit(std::chrono::steady_clock::now())) {
      logger()->warn("[mumble-client] dropped a {} that does not parse{}", other_description(frame),
                     *held == 0 ? std::string() : fmt::format(" ({} more held back)", *held));
    }
  };
  const auto log = logger().get();
  switch (frame.type) {
    // Tunnelled voice is not protobuf; the raw payload goes to the receive path, which drops bad
    // packets itself.
    case static_cast<std::uint16_t>(Type::UdpTunnel):
      m_voice.receive(frame.payload);
      return std::nullopt;
    // A ping from the server is accepted and nothing is sent back from here.
    case static_cast<std::uint16_t>(Type::Ping):
      return std::nullopt;
    case static_cast<std::uint16_t>(Type::Reject): {
      // One that does not parse still ends the connection, as one of a type of no known name.
      proto::Reject m;
      // Clear drops any half-parsed fields, so type() reads 0 ("None") and reason() reads empty,
      // and the connection still ends.
      if (!parse(m, frame)) m.Clear();
      return Error(ErrorKind::Reject,
                   fmt::format("server rejected: {} {}", messages::reject_type_name(m.type()),
                               log_text::escape(m.reason())));
    }
    case static_cast<std::uint16_t>(Type::ServerSync): {
      proto::ServerSync m;
      if (!parse(m, frame)) break;
      log->info("[mumble-client] \u2713 ServerSync \u2014 session={} welcome=\"{}\"", m.session(),
                log_text::escape(m.welcome_text()));
      return std::nullopt;
    }
    case static_cast<std::uint16_t>(Type::ChannelState): {
      proto::ChannelState m;
      if (!parse(m, frame)) break;
      // Updates that carry no name are not logged.
      if (m.has_name()) {
        log->info("[mumble-client] channel: id={} name=\"{}\"", m.channel_id(), log_text::escape(m.name()));
      }
      return std::nullopt;
    }
    case static_cast<std::uint16_t>(Type::UserRemove): {
      proto::UserRemove m;
      if (!parse(m, frame)) break;
      log->info("[mumble-client] user left: session={}", m.session());
      // The line above logs even without a session, showing 0, but only a present session is
      // forgotten.
      if (m.has_session()) m_voice.forget(m.session());
      return std::nullopt;
    }
    case static_cast<std::uint16_t>(Type::UserState): {
      proto::UserState m;
      if (!parse(m, frame)) break;
      if (m.has_name()) {
        log->info("[mumble-client] user: session={} name=\"{}\" channel={}", m.session(),
                  log_text::escape(m.name()), m.channel_id());
      }
      return std::nullopt;
    }
    case static_cast<std::uint16_t>(Type::TextMessage): {
      proto::TextMessage m;
      if (!parse(m, frame)) break;
      log->info("[mumble-client] text: actor={} msg=\"{}\"", m.actor(), log_text::escape(m.message()));
      return std::nullopt;
    }
    // The payload is not parsed, so voice stays tunnelled over TCP.
    case static_cast<std::uint16_t>(Type::CryptSetup):
      log->info("[mumble-client] received CryptSetup (UDP voice keys, tunneling over TCP)");
      return std::nullopt;
    case static_cast<std::uint16_t>(Type::CodecVersion): {
      proto::CodecVersion m;
      if (!parse(m, frame)) break;
      log->info("[mumble-client] codec: alpha={} beta={} opus={}", m.alpha(), m.beta(), m.opus());
      return std::nullopt;
    }
    // Types not handled above are never treated as errors and are logged only at debug level.
    default:
      log->debug("[mumble-client] other packet: {}", other_description(frame));
      return std::nullopt;
  }
  unparsed();
  return std::nullopt;
}

// duration_cast truncates, so 29.9 seconds counts as 29 and is not due. A `now` earlier than the
// stamp is never due. The stamp moves to `now` rather than by 30 seconds, so lateness is not
// carried over to the next line.
bool AliveStamp::due(Clock::time_point now) {
  if (std::chrono::duration_cast<std::chrono::seconds>(now - m_stamp).count() < 30) return false;
  m_stamp = now;
  return true;
}

}  // namespace embervale_mumble_bridge::mumble_client
