// The bridge's error value: a display text whose outermost words name the step that failed
// ("talking shm init: ..."), printed by the process entry as "Error: " and the text.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <exception>
#include <string>

namespace embervale_mumble_bridge {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : m_message(std::move(message)) {}

  [[nodiscard]] const std::string& message() const { return m_message; }

 private:
  std::string m_message;
};

// Makes Result::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// Completion handler of a detached task: an exception ends only that task, logged with its
// name; the process goes on.
struct LogIfThrew {
  std::string task;
  void operator()(std::exception_ptr e) const;
};

}  // namespace embervale_mumble_bridge
