// The bridge's error value: a display text whose outermost words name the step that failed
// ("talking shm init: ...", "tls handshake"), an optional cause underneath, and a kind that tells
// the voice connection's failures apart. The process entry prints the text as "Error: " and it.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace embervale_mumble_bridge {

enum class ErrorKind {
  Other,
  Transport,  // connect, resolve, socket read or write
  Tls,        // handshake or record layer
  Pin,        // the server's certificate is not the pinned one
  Framing,    // the control channel's frames
  Protocol,   // messages the bridge cannot go on with
  Reject,     // the server refused the login
};

[[nodiscard]] std::string_view kind_name(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : m_message(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
  // Wraps `cause` under a new outermost message; the kind is the cause's.
  Error(std::string message, Error cause)
      : m_kind(cause.kind()),
        m_message(std::move(message)),
        m_cause(std::make_shared<const Error>(std::move(cause))) {}

  // The display text: the outermost message only.
  [[nodiscard]] const std::string& message() const { return m_message; }
  [[nodiscard]] ErrorKind kind() const { return m_kind; }
  [[nodiscard]] const Error* cause() const { return m_cause.get(); }
  // For logs: the kind, the message and every cause, "tls: tls handshake: caused by ...".
  [[nodiscard]] std::string debug() const;

 private:
  ErrorKind m_kind = ErrorKind::Other;
  std::string m_message;
  std::shared_ptr<const Error> m_cause;
};

// Makes Result::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace embervale_mumble_bridge
