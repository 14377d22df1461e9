// The local HTTP service's request handling as plain functions of the request: the Host guard
// (its refusals close the connection), the CORS layer, exact-path routes (GET routes also answer
// HEAD; no answer to HEAD has a body), 404 and 405 with Allow, and the JSON body rules with their
// fixed statuses and texts. No I/O happens here.
#pragma once

#include "app_state.h"
#include "endpoints.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace embervale_mumble_bridge::router {

namespace http = boost::beast::http;

// Also a head whose body has not been read yet: the parser's message before its body.
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Largest accepted request body: 2 MiB.
inline constexpr std::uint64_t body_limit = 2 * 1024 * 1024;

class Router {
 public:
  // `port` is the port the service listens on, which the Host header must name.
  Router(endpoints::Services services, std::uint16_t port);

  // The answer when the head decides it: a refused Host, a preflight, an unknown path, a wrong
  // method, a GET or HEAD route that does not block, a refused content type or a declared body
  // over the limit. Empty when the route reads the body or blocks; the caller then reads the
  // body and calls respond().
  [[nodiscard]] std::optional<Response> answer_without_body(const Request& head) const;

  // Whether answering the request waits on the audio devices: the caller then calls respond()
  // off its own thread.
  [[nodiscard]] bool blocks(const Request& head) const;

  // The answer to a request whose body has been read completely.
  [[nodiscard]] Response respond(const Request& req) const;

  // 413 for a body that went past the limit while it was read.
  [[nodiscard]] Response body_too_large(const Request& head) const;
  // 400 for a body that could not be read, with the transport's error text.
  [[nodiscard]] Response body_unreadable(const Request& head, std::string_view error) const;
  // 503 with `reason` and "Retry-After: 1" for a request that cannot be answered now; the
  // connection is to close after it.
  [[nodiscard]] Response unavailable(const Request& head, std::string_view reason) const;
  // 400, or 431 when the head went past the size limit, for a head that could not be read.
  [[nodiscard]] Response head_unreadable(bool too_large) const;

  // One entry of the route table, defined with the table.
  struct Route;

 private:
  using Decision = std::variant<Response, const Route*>;
  [[nodiscard]] Decision decide(const Request& head) const;

  endpoints::Services m_services;
  // The Host values served with a port: "127.0.0.1:<port>" and "localhost:<port>"; both names
  // are also served without one.
  std::string m_own_ip;
  std::string m_own_name;
};

}  // namespace embervale_mumble_bridge::router
