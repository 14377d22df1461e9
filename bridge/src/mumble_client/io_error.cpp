// System errors carry the operating system's text; the others their category's.
#include "mumble_client/io_error.h"

#include "platform/os_error.h"

#include <boost/asio/ssl/error.hpp>

namespace embervale_mumble_bridge::mumble_client {

Error io_error(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
    return Error(ErrorKind::Tls, ec.message());
  }
  if (ec.category() == boost::system::system_category()) {
    return Error(ErrorKind::Transport, platform::OsError(ec.value()).text());
  }
  return Error(ErrorKind::Transport, ec.message());
}

}  // namespace embervale_mumble_bridge::mumble_client
