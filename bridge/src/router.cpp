// Routes, the Host guard, CORS headers and the JSON body rules.
#include "router.h"

#include "device_endpoints.h"
#include "endpoints.h"
#include "status_endpoints.h"

#include "common/strict_json.h"

#include <boost/beast/core/string.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace embervale_mumble_bridge::router {
namespace {

namespace json = common::json;
using endpoints::Reply;
using endpoints::Services;

// Appended to any Vary an answer already has, because the answer differs by these request headers.
constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

using GetHandler = Reply (*)(const Services&);
// Reads the route's body record from the parsed body; a record error becomes a 422.
using PostHandler = json::Result<Reply> (*)(const Services&, const json::Value&);

// Whether a route's handler waits on the audio device layer.
enum class Runs { Inline, Blocking };

// The handler takes the services or, when it needs only that, the shared record.
template <auto read, auto handle>
json::Result<Reply> post_with(const Services& services, const json::Value& body) {
  // A record error is passed back unchanged; respond turns it into the 422.
  auto record = read(body);
  if (!record) return record.error();
  // Chosen at compile time: handlers that take the services get them, all others get only the
  // shared record.
  if constexpr (std::is_invocable_v<decltype(handle), const Services&, decltype(*record)>) {
    return handle(services, *record);
  } else {
    return handle(*services.app, *record);
  }
}

// A GET handler that needs only the shared record.
template <auto handle>
Reply get_on_app(const Services& services) {
  return handle(*services.app);
}

bool iequals(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

// Removes only spaces and tabs, the optional whitespace of HTTP headers.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-empty run of HTTP token characters: digits, ASCII letters and the listed specials.
bool is_token(std::string_view s) {
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           specials.find(c) != std::string_view::npos;
  });
}

// application/json or application/<anything>+json, parameters allowed.
bool is_json_media_type(std::string_view content_type) {
  // Parameters are cut at the first ';'. For example, "Application/Vnd.X+JSON; charset=utf-8"
  // gives type "Application" and subtype "Vnd.X+JSON", which is accepted.
  const std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  // The length test needs something before "+json", so a subtype of just "+json" is refused.
  return iequals(subtype, "json") ||
         (subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json"));
}

// The authority of an absolute-form target ("http://host:port/path") and the path of any
// target, without its query.
struct Target {
  std::optional<std::string_view> authority;
  std::string_view path;
};

Target split_target(std::string_view target) {
  Target t;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const auto end = std::min(target.find('/'), target.find('?'));
      t.authority = target.substr(0, end);
      target = end == std::string_view::npos ? std::string_view{} : target.substr(end);
      break;
    }
  }
  t.path = target.substr(0, target.find('?'));
  if (t.path.empty()) t.path = "/";
  return t;
}

// Only names of this machine's loopback service, with this port or none: a page that rebinds
// its own domain to 127.0.0.1 still sends that domain here, as every browser sends a Host. An
// HTTP/1.0 client may send none.
bool host_allowed(const Target& target, const Request& head, std::string_view own_ip,
                  std::string_view own_name) {
  // An absolute-form authority wins over any Host header.
  std::optional<std::string_view> host = target.authority;
  if (!host) {
    const auto count = head.count(http::field::host);
    // A request with no Host passes only below HTTP/1.1; two or more Host headers are always
    // refused.
    if (count == 0 && head.version() < 11) return true;
    if (count != 1) return false;
    host = head[http::field::host];
  }
  return iequals(*host, own_ip) || iequals(*host, own_name) || iequals(*host, "127.0.0.1") ||
         iequals(*host, "localhost");
}

// Anything that is not a plain decimal number fitting 64 bits (sign, spaces, overflow) counts as
// undeclared; respond then checks the actual body size.
std::optional<std::uint64_t> declared_length(const Request& head) {
  const auto it = head.find(http::field::content_length);
  if (it == head.end()) return std::nullopt;
  const std::string_view text = it->value();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// prepare_payload sets Content-Length to 0 for the empty body.
Response empty_response(http::status status, const Request& head) {
  Response res{status, head.version()};
  res.keep_alive(head.keep_alive());
  res.prepare_payload();
  return res;
}

// The reply's numeric status is used as it is; an Empty reply gets no Content-Type.
Response to_response(const Reply& reply, const Request& head) {
  Response res{static_cast<http::status>(reply.status), head.version()};
  res.keep_alive(head.keep_alive());
  switch (reply.kind) {
    case Reply::Kind::Empty:
      break;
    case Reply::Kind::Json:
      res.set(http::field::content_type, "application/json");
      break;
    case Reply::Kind::Text:
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      break;
  }
  res.body() = reply.body;
  res.prepare_payload();
  return res;
}

Response text_response(unsigned status, std::string text, const Request& head) {
  return to_response(Reply::text(status, std::move(text)), head);
}

// Every answer leaves through here: allow-origin "*", the vary names appended, and no body for
// HEAD, whose Content-Length stays the one GET would have.
Response finished(Response res, const Request& head) {
  // The body is cleared after the payload was prepared, which is why Content-Length still gives
  // the GET length.
  if (head.method() == http::verb::head) res.body().clear();
  res.set(http::field::access_control_allow_origin, "*");
  const auto vary = res.find(http::field::vary);
  // A missing or empty Vary is replaced outright; an existing one is kept and the names are added
  // after a comma.
  if (vary == res.end() || vary->value().empty()) {
    res.set(http::field::vary, vary_value);
  } else {
    res.set(http::field::vary, std::string(vary->value()) + ", " + std::string(vary_value));
  }
  return res;
}

Response too_large(const Request& head) {
  return text_response(413, "Failed to buffer the request body: length limit exceeded", head);
}

// Answers any preflight, even for an unknown path, with wildcard methods and headers; the
// allow-origin header is added by finished.
Response preflight(const Request& head) {
  Response res = empty_response(http::status::ok, head);
  res.set(http::field::access_control_allow_methods, "*");
  res.set(http::field::access_control_allow_headers, "*");
  return res;
}

}  // namespace

struct Router::Route {
  std::string_view path;
  GetHandler get;
  PostHandler post;
  Runs runs = Runs::Inline;

  // HEAD is allowed wherever GET is, because both use the same handler.
  [[nodiscard]] std::string_view allow() const {
    if (get != nullptr && post != nullptr) return "GET,HEAD,POST";
    return get != nullptr ? "GET,HEAD" : "POST";
  }
};

namespace {

using Route = Router::Route;

// In registration order.
const Route routes[] = {
    {"/pos", nullptr, post_with<bodies::read_pos_body, endpoints::post_pos>},
    {"/talking", nullptr, post_with<bodies::read_talking_body, endpoints::post_talking>},
    {"/audio/settings", get_on_app<endpoints::get_audio_settings>,
     post_with<bodies::read_audio_patch, endpoints::post_audio_settings>},
    {"/audio/diag", endpoints::get_audio_diag, nullptr},
    {"/audio/devices", endpoints::get_audio_devices, nullptr, Runs::Blocking},
    {"/audio/device", nullptr, post_with<bodies::read_select_device, endpoints::post_audio_device>,
     Runs::Blocking},
    {"/audio/mic_level", endpoints::get_mic_level, nullptr},
    {"/audio/voice-range", get_on_app<endpoints::get_voice_range>,
     post_with<bodies::read_voice_range_body, endpoints::post_voice_range>},
    {"/health", endpoints::get_health, nullptr},
};

// Exact, case-sensitive match in table order, so "/pos/" or "/POS" is not found.
const Route* find_route(std::string_view path) {
  for (const auto& r : routes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace

Router::Router(endpoints::Services services, std::uint16_t port)
    : m_services(std::move(services)),
      m_own_ip(fmt::format("127.0.0.1:{}", port)),
      m_own_name(fmt::format("localhost:{}", port)) {}

// The order matters. The Host guard comes first, so even a preflight from a foreign name is
// refused; then OPTIONS, then the route, then the method.
Router::Decision Router::decide(const Request& head) const {
  const Target target = split_target(head.target());

  if (!host_allowed(target, head, m_own_ip, m_own_name)) {
    Response refusal = text_response(403, "Host must be " + m_own_ip + " or " + m_own_name, head);
    // A browser keeps the connections of every page that reaches the port under a name of its
    // own: pooled, they would hold the service's slots.
    refusal.keep_alive(false);
    return refusal;
  }

  if (head.method() == http::verb::options) return preflight(head);

  const Route* route = find_route(target.path);
  if (route == nullptr) return empty_response(http::status::not_found, head);

  const http::verb method = head.method();
  if ((method == http::verb::get || method == http::verb::head) && route->get != nullptr) {
    // A blocking GET or HEAD is handed back as the route for the caller to run; an inline one is
    // answered here.
    if (route->runs == Runs::Blocking) return route;
    return to_response(route->get(m_services), head);
  }
  if (method == http::verb::post && route->post != nullptr) {
    const auto content_type = head.find(http::field::content_type);
    if (content_type == head.end() || !is_json_media_type(content_type->value())) {
      return text_response(415, "Expected request with `Content-Type: application/json`", head);
    }
    // A declared length over the limit is refused before the body is read.
    if (const auto length = declared_length(head); length && *length > body_limit) return too_large(head);
    // A POST is always deferred, because its handler needs the body.
    return route;
  }
  // A known path with a method it lacks gets 405, and Allow lists what the route takes.
  Response res = empty_response(http::status::method_not_allowed, head);
  res.set(http::field::allow, route->allow());
  return res;
}

// Empty means the request needs its body read or its route run, and the caller must then go on to
// respond.
std::optional<Response> Router::answer_without_body(const Request& head) const {
  Decision d = decide(head);
  if (auto* res = std::get_if<Response>(&d)) return finished(std::move(*res), head);
  return std::nullopt;
}

// Repeats decide's method tests on the path alone; the Host and Content-Type checks are left to
// decide.
bool Router::blocks(const Request& head) const {
  const Route* route = find_route(split_target(head.target()).path);
  if (route == nullptr || route->runs != Runs::Blocking) return false;
  const http::verb method = head.method();
  return ((method == http::verb::get || method == http::verb::head) && route->get != nullptr) ||
         (method == http::verb::post && route->post != nullptr);
}

// decide runs again on the full request, so any refusal from the head still wins over the body.
Response Router::respond(const Request& req) const {
  Decision d = decide(req);
  if (auto* res = std::get_if<Response>(&d)) return finished(std::move(*res), req);
  // The actual body is checked too, which covers a request whose length was undeclared or
  // unparsable.
  if (req.body().size() > body_limit) return body_too_large(req);

  const Route* route = std::get<const Route*>(d);
  // A deferred route that is not a POST came through the GET or HEAD branch, so its get handler
  // runs here.
  if (req.method() != http::verb::post) return finished(to_response(route->get(m_services), req), req);
  // A body that is not JSON gets 400; JSON that does not fit the route's record gets 422 below.
  auto value = json::parse(req.body());
  if (!value) {
    return finished(
        text_response(400, "Failed to parse the request body as JSON: " + value.error().describe(), req),
        req);
  }
  auto reply = route->post(m_services, *value);
  if (!reply) {
    return finished(text_response(422,
                                  "Failed to deserialize the JSON body into the target type: " +
                                      reply.error().describe_with_path(),
                                  req),
                    req);
  }
  return finished(to_response(*reply, req), req);
}

Response Router::body_too_large(const Request& head) const {
  return finished(too_large(head), head);
}

Response Router::body_unreadable(const Request& head, std::string_view error) const {
  return finished(text_response(400, "Failed to buffer the request body: " + std::string(error), head), head);
}

Response Router::unavailable(const Request& head, std::string_view reason) const {
  Response res = text_response(503, std::string(reason), head);
  res.set(http::field::retry_after, "1");
  // Asks the client to retry after one second and closes the connection.
  res.keep_alive(false);
  return finished(std::move(res), head);
}

// No head could be parsed, so the answer is built against a default-constructed request and the
// connection is closed.
Response Router::head_unreadable(bool too_large) const {
  const Request head;
  Response res = empty_response(
      too_large ? http::status::request_header_fields_too_large : http::status::bad_request, head);
  res.keep_alive(false);
  return finished(std::move(res), head);
}

}  // namespace embervale_mumble_bridge::router
