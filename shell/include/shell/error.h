// The shell's one error type: a text for the log or the page, for context building, asset
// serving and message decoding.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace shell {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : m_text(std::move(text)) {}

  [[nodiscard]] const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

// Makes Result::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// An Error is constructible from a string, so a Result<std::string> takes its value through
// boost::system::in_place_value.
template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace shell
