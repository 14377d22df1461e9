// Error kinds and the debug form; the exception at the seam: a failed Result::value().
#include "error.h"

#include <stdexcept>

namespace embervale_mumble_bridge {

// Each enumerator has its case; the final return covers values outside the enum.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "other";
    case ErrorKind::Transport:
      return "transport";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Pin:
      return "pin";
    case ErrorKind::Framing:
      return "framing";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Reject:
      return "reject";
  }
  return "other";
}

std::string Error::debug() const {
  std::string text = std::string(kind_name(m_kind)) + ": " + m_message;
  // Walks the chain from outermost to innermost and adds only each cause's message, not its kind,
  // for example "tls: tls handshake: caused by eof".
  for (const Error* c = cause(); c != nullptr; c = c->cause()) text += ": caused by " + c->message();
  return text;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  // Only the outermost message survives; the kind, the causes and the location are dropped.
  throw std::runtime_error(e.message());
}

}  // namespace embervale_mumble_bridge
