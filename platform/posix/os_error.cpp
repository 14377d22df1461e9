// OS error texts from strerror.
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform {

OsError::OsError(int code) : m_code(code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  m_message = ::strerror_r(code, buf, sizeof buf);
}

OsError::OsError(const std::error_code& ec) : m_code(ec.value()), m_message(ec.message()) {}

OsError OsError::last() {
  return OsError(errno);
}

std::string OsError::text() const {
  return m_message + " (os error " + std::to_string(m_code) + ")";
}

void throw_exception_from_error(const OsError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace platform
