// The shell's error type.
#include "shell/error.h"

#include <stdexcept>

namespace shell {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace shell
