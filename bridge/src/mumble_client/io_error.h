// The voice connection's socket, resolver and TLS failures as bridge errors, with the operating
// system's own text where there is one.
#pragma once

#include "error.h"

#include <boost/system/error_code.hpp>

namespace embervale_mumble_bridge::mumble_client {

// A TLS failure (the record layer, a truncated stream) is of kind Tls, every other one Transport.
[[nodiscard]] Error io_error(const boost::system::error_code& ec);

}  // namespace embervale_mumble_bridge::mumble_client
