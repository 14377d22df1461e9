// Routes of the loopback test host: the checks every request passes, then assets, calls, the event
// stream's head and the control endpoints.
#include "loopback_router.h"

#include "common/json_write.h"
#include "common/strict_json.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace shell::loopback {
namespace {

namespace cj = common::json;

// Every byte is compared and the differences ORed together instead of returning at the first
// mismatch, so the loop's length does not depend on where the strings differ; only a length
// mismatch returns early.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of `name` in a query string, undecoded; the token is plain hex.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  // For "a=1&token=ab", the pair "a=1" names a and is dropped up to its '&', then "token=ab"
  // yields "ab". A bare "token" with no '=' yields an empty view, and only the first matching pair
  // counts.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Response text_response(const Request& req, http::status status, std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // prepare_payload sets Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, std::string json) {
  // Reuses the text response and only replaces its Content-Type, keeping the keep-alive and length
  // already set.
  Response res = text_response(req, status, std::move(json));
  res.set(http::field::content_type, "application/json");
  return res;
}

// The head of the event stream; its body lasts as long as the connection.
Response stream_head(const Request& req) {
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-store");
  // No length is set and keep-alive is off, so the event body is delimited only by the connection
  // closing.
  res.keep_alive(false);
  return res;
}

}  // namespace

Routed Router::route(const Request& req) {
  // DNS rebinding: a foreign name resolving to 127.0.0.1 still names itself in Host.
  if (req[http::field::host] != m_site.host_header)
    return {text_response(req, http::status::forbidden, "bad host")};
  const std::string_view target = req.target();
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  const std::string_view origin = req[http::field::origin];

  const bool control = path.starts_with("/__ipc/") || path.starts_with("/__test/");
  // Only paths under /__ipc/ and /__test/ need the token; anything else is served as an asset.
  if (!control) return {asset(req, path)};

  const auto token = query_param(query, "token");
  if (!token || !same_secret(*token, m_site.token))
    return {text_response(req, http::status::forbidden, "bad token")};

  // invoke is matched before the Origin check below, because it accepts foreign origins and
  // refuses them in its own response.
  if (path == "/__ipc/invoke" && req.method() == http::verb::post) return {invoke(req, origin)};
  // A request with no Origin header passes this check; one naming any other origin is refused.
  if (!origin.empty() && origin != m_site.origin)
    return {text_response(req, http::status::forbidden, "foreign origin")};
  if (path == "/__ipc/stream" && req.method() == http::verb::get) return {stream_head(req), After::Stream};
  if (path == "/__test/close" && req.method() == http::verb::post)
    return {text_response(req, http::status::no_content, {}), After::Close};
  if (path.starts_with("/__test/")) return {test_control(req, path)};
  return {text_response(req, http::status::not_found, "not found")};
}

Response Router::invoke(const Request& req, std::string_view origin) {
  // Unlike the other control routes, invoke needs an Origin, since it decides whether the caller
  // is our own page.
  if (origin.empty()) return text_response(req, http::status::forbidden, "origin required");
  if (m_dispatcher.closed())
    return text_response(req, http::status::service_unavailable, "the window is closed");
  // A caller counts as our own page only when its Origin equals the site's origin exactly, scheme
  // and port included.
  const Caller caller{origin == m_site.origin, m_context.config.window.label};
  if (caller.own_origin) {
    // Our page's calls are handed to the dispatcher as raw body; their answers travel on the event
    // stream, so this response is an empty 204.
    m_dispatcher.receive(caller, req.body());
    return text_response(req, http::status::no_content, {});
  }
  // A foreign origin: every command refuses it at once, so the refusal goes into this response,
  // readable by the calling page, instead of onto our page's stream.
  auto call = decode_call(req.body());
  if (!call) return text_response(req, http::status::bad_request, call.error().text);
  std::optional<Outcome> outcome;
  // The sink stores into `outcome` on this frame; a Rejected outcome set while dispatch runs is
  // returned below, and an empty outcome or a Resolved one becomes a 500.
  m_dispatcher.dispatch(caller, call->cmd, std::move(call->payload),
                        Reply([&outcome](Outcome o) { outcome = std::move(o); }));
  const auto* rejected = outcome ? std::get_if<Rejected>(&*outcome) : nullptr;
  if (rejected == nullptr)
    return text_response(req, http::status::internal_server_error, "foreign call not refused");
  const cj::Ordered message{
      {"kind", "reply"}, {"id", cj::or_null(call->id)}, {"ok", false}, {"error", rejected->text}};
  Response res = json_response(req, http::status::forbidden, cj::dump(message));
  res.set(http::field::access_control_allow_origin, origin);
  return res;
}

Response Router::test_control(const Request& req, std::string_view path) {
  // Only the log is read with GET; every other control route needs POST with a JSON body.
  if (path == "/__test/log" && req.method() == http::verb::get)
    return json_response(req, http::status::ok, cj::dump(m_recorder.log()));
  if (req.method() != http::verb::post)
    return text_response(req, http::status::method_not_allowed, "use POST");
  auto root = cj::parse(req.body());
  if (!root) return text_response(req, http::status::bad_request, root.error().describe());
  if (path == "/__test/dialog") {
    static constexpr std::array<cj::FieldSpec, 1> fields{{{"answer"}}};
    auto record = cj::Record::open(*root, "DialogAnswer", fields, 1);
    if (!record) return text_response(req, http::status::bad_request, record.error().describe_with_path());
    auto answer = record->field("answer", cj::read_string);
    if (!answer) return text_response(req, http::status::bad_request, answer.error().describe_with_path());
    // Only the exact strings "Yes" and "Ok" count as affirmative; "No", "yes" or any other string
    // answers false.
    m_recorder.answer_dialog(*answer == "Yes" || *answer == "Ok");
    return text_response(req, http::status::no_content, {});
  }
  if (path == "/__test/emit") {
    static constexpr std::array<cj::FieldSpec, 2> fields{{{"event"}, {"payload", {}, false}}};
    auto record = cj::Record::open(*root, "TestEvent", fields, 1);
    if (!record) return text_response(req, http::status::bad_request, record.error().describe_with_path());
    auto event = record->field("event", cj::read_string);
    if (!event) return text_response(req, http::status::bad_request, event.error().describe_with_path());
    const cj::Value* payload = record->get("payload");
    // An absent payload is emitted as the JSON text null; a present one is written out again as
    // compact JSON.
    m_app.emit(*event, payload == nullptr ? std::string("null") : compact_json(*payload));
    return text_response(req, http::status::no_content, {});
  }
  return text_response(req, http::status::not_found, "not found");
}

Response Router::asset(const Request& req, std::string_view path) const {
  if (req.method() != http::verb::get)
    return text_response(req, http::status::method_not_allowed, "assets are read with GET");
  // The path goes to the asset store undecoded and with its query already cut off; a failure's
  // text becomes the 404 body.
  auto served = m_context.assets.serve(path);
  if (!served) return text_response(req, http::status::not_found, served.error().text());
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, std::string(served->mime()));
  res.keep_alive(req.keep_alive());
  const auto body = served->take_body();
  // The served bytes are copied into the string body, and prepare_payload below sets the length
  // from them.
  res.body().assign(body.begin(), body.end());
  res.prepare_payload();
  // No Content-Security-Policy: the configuration sets none.
  return res;
}

}  // namespace shell::loopback
