// Operating-system errors as values: the code and the system's own text, shown as
// "<message> (os error N)" on both platforms.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <system_error>

namespace platform {

class OsError {
 public:
  OsError() = default;
  // Takes the text the system gives for `code` (strerror, FormatMessageW).
  explicit OsError(int code);
  OsError(int code, std::string message) : m_code(code), m_message(std::move(message)) {}
  // The code with its own category's text: a file-system errno keeps its errno message on
  // Windows, where OsError(int) would read it as a Win32 code, and a Win32 code there takes
  // FormatMessageW's text in UTF-8 (the standard library's is in the ANSI code page).
  explicit OsError(const std::error_code& ec);

  // errno on POSIX, GetLastError() on Windows, read at the call.
  [[nodiscard]] static OsError last();

  [[nodiscard]] int code() const { return m_code; }
  [[nodiscard]] const std::string& message() const { return m_message; }
  // "<message> (os error N)".
  [[nodiscard]] std::string text() const;

 private:
  int m_code = 0;
  std::string m_message;
};

// Makes Result::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const OsError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, OsError>;

}  // namespace platform
