// Exceptions at the seams: a failed Result::value(), and tasks ended by an exception.
#include "error.h"

#include "common/log.h"

#include <stdexcept>

namespace embervale_mumble_bridge {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

void LogIfThrew::operator()(std::exception_ptr e) const {
  if (!e) return;
  const auto log = common::log::get("embervale_mumble_bridge");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log->error("{} ended by an exception: {}", task, ex.what());
  } catch (...) {
    log->error("{} ended by an exception", task);
  }
}

}  // namespace embervale_mumble_bridge
