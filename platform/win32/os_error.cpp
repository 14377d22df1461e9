// OS error texts from the system, converted to UTF-8.
#include "platform/os_error.h"

#include "wide_text.h"

#include <windows.h>

#include <stdexcept>

namespace platform {
namespace {

std::string system_text(int code) {
  return win32::system_message(static_cast<std::uint32_t>(code)).value_or("Unknown error");
}

}  // namespace

OsError::OsError(int code) : m_code(code), m_message(system_text(code)) {}

// The standard library's system_category() text comes from FormatMessageA; errno texts of the
// C library are ASCII.
OsError::OsError(const std::error_code& ec)
    : m_code(ec.value()),
      m_message(ec.category() == std::system_category() ? system_text(ec.value()) : ec.message()) {}

OsError OsError::last() {
  return OsError(static_cast<int>(GetLastError()));
}

std::string OsError::text() const {
  return m_message + " (os error " + std::to_string(m_code) + ")";
}

void throw_exception_from_error(const OsError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace platform
