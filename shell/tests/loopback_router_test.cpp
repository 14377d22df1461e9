// The loopback host's request handling with built requests: the Host, token and Origin checks,
// the assets, what the transport is told to do, and the control endpoints against the recorder.
#include "loopback_router.h"

#include "shell/channel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace shell_test {
shell::AssetStore probe_assets();
}

namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using shell::loopback::After;
using shell::loopback::Request;
using shell::loopback::Response;

// The only Host value the router accepts; Sent uses it as its default, so a test sends another
// host only by setting Sent::host.
constexpr std::string_view own_host = "127.0.0.1:4100";
// The one Origin the router counts as the page's own; control() attaches it to every control
// request it builds.
constexpr std::string_view own_origin = "http://127.0.0.1:4100";
// The token handed to the router; the wrong-token cases in RefusesControlRequestsWithoutTheToken
// are built from its length and its characters.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

// Aggregate initialization fills method, target, body, origin and host in that order, so `{verb,
// path}` is a GET or POST with the router's own Host and no Origin or body.
struct Sent {
  http::verb method = http::verb::get;
  std::string target;
  std::string body = {};
  std::string origin = {};
  std::string host = std::string(own_host);
};

// The 11 is HTTP/1.1. An empty host or origin leaves that header out instead of sending it empty,
// which is how the "" case in RefusesOtherHostNames sends no Host at all. prepare_payload sets
// Content-Length from the body, zero included.
Request build(const Sent& s) {
  Request req{s.method, s.target, 11};
  if (!s.host.empty()) req.set(http::field::host, s.host);
  if (!s.origin.empty()) req.set(http::field::origin, s.origin);
  req.body() = s.body;
  req.prepare_payload();
  return req;
}

// Gives the core a channel, so the router's replies and events can be drained by queued() and
// compared.
std::shared_ptr<shell::AppCore> core_with_channel() {
  auto core = std::make_shared<shell::AppCore>();
  core->channel = std::make_shared<shell::Channel>(nullptr);
  return core;
}

// For example, with_token("/__test/log") yields "/__test/log?token=" followed by the whole fixture
// token, which is the only value the router accepts.
std::string with_token(std::string path) {
  return path + "?token=" + std::string(token);
}

// Grants three commands to the window labelled "main", the same label set in config.window.label;
// the version set here is what plugin:app|version reports.
shell::Context router_context() {
  shell::Context c;
  c.config.version = shell::parse_semver("0.2.10").value();
  c.config.window.label = "main";
  const shell::Grant main_only{shell::ExecutionContext::Local, {"main"}, {}, std::nullopt};
  for (const char* key : {"plugin:app|version", "plugin:dialog|message", "plugin:window|minimize"})
    c.permissions.allow(key, main_only);
  c.assets = shell_test::probe_assets();
  return c;
}

// Registers the Dialog facility, whose message command waits for a /__test/dialog answer, and a
// handler that answers only "ping"; returning false for any other name lets the dispatcher reply
// "Command <name> not found".
shell::Builder router_builder() {
  shell::Builder b;
  b.plugin(shell::Facility::Dialog);
  b.invoke_handler([](const shell::AppHandle&, std::string_view name, shell::Payload&, shell::Reply& reply) {
    if (name != "ping") return false;
    reply.resolve(R"("pong")");
    return true;
  });
  return b;
}

// Members initialize in declaration order, so context, builder, core and recorder exist before the
// dispatcher and router that are constructed from them; moving those two above their inputs would
// hand them unbuilt objects.
class LoopbackRouter : public ::testing::Test {
 protected:
  // Returns the whole Routed so tests can check the After value as well as the response.
  shell::loopback::Routed route(const Sent& s) { return router.route(build(s)); }
  Response send(const Sent& s) { return route(s).response; }
  // Builds a request the way the page's own code sends it: the token in the query and the page's
  // own Origin.
  Response control(http::verb method, std::string path, std::string body = {}) {
    return send({method, with_token(std::move(path)), std::move(body), std::string(own_origin)});
  }
  // The messages queued on the page's channel, taken off it.
  json queued() {
    const std::string batch = core->channel->drain();
    // An empty drain means nothing is queued; json::parse("") would throw, so it becomes an empty
    // array.
    return batch.empty() ? json::array() : json::parse(batch);
  }

  // Never run by default; DialogsWaitForTheTestsAnswer calls io.run() to carry out work that the
  // recorder posted to this executor.
  boost::asio::io_context io;
  shell::Context context = router_context();
  shell::Builder builder = router_builder();
  std::shared_ptr<shell::AppCore> core = core_with_channel();
  shell::RecordingHost recorder{context.config.window, io.get_executor()};
  shell::Dispatcher dispatcher{context, builder, shell::AppHandle(core), core->channel, recorder};
  // The three strings are the accepted Host, the page's own Origin and the token, in that order.
  shell::loopback::Router router{context,
                                 {std::string(own_host), std::string(own_origin), std::string(token)},
                                 dispatcher,
                                 recorder,
                                 shell::AppHandle(core)};
};

// Each path without a known file, /settings here, gets the same body as "/"; the query string does
// not change the content type chosen for the file; POST to an asset path gets 405.
TEST_F(LoopbackRouter, ServesTheAssetsWithoutAPolicy) {
  const Response start = send({http::verb::get, "/"});
  EXPECT_EQ(start.result_int(), 200u);
  EXPECT_EQ(start[http::field::content_type], "text/html");
  EXPECT_NE(start.body().find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(send({http::verb::get, "/settings"}).body(), start.body());
  EXPECT_EQ(send({http::verb::get, "/assets/probe.js?v=1"})[http::field::content_type], "text/javascript");
  EXPECT_EQ(send({http::verb::get, "/fonts/probe.woff2"})[http::field::content_type], "font/woff2");
  // "/missing" is included to show that even that response carries no Content-Security-Policy and
  // ends the exchange with After::Answer; its status is not checked here.
  for (const char* path : {"/", "/assets/probe.js", "/assets/probe.css", "/fonts/probe.woff2", "/missing"}) {
    SCOPED_TRACE(path);
    const auto routed = route({http::verb::get, path});
    EXPECT_EQ(routed.after, After::Answer);
    EXPECT_EQ(routed.response.count("Content-Security-Policy"), 0u);
  }
  EXPECT_EQ(send({http::verb::post, "/"}).result_int(), 405u);
}

// Every variant is refused with 403 "bad host": another name, no port, another port and no Host at
// all, on an asset path and on a control path with a valid token and the own Origin.
TEST_F(LoopbackRouter, RefusesOtherHostNames) {
  for (const std::string bad : {"localhost:4100", "evil.invalid", "127.0.0.1", "127.0.0.1:1", ""}) {
    SCOPED_TRACE(bad);
    for (const std::string& target : {std::string("/"), with_token("/__ipc/stream")}) {
      const Response res = send({http::verb::get, target, {}, std::string(own_origin), bad});
      EXPECT_EQ(res.result_int(), 403u);
      EXPECT_EQ(res.body(), "bad host");
    }
  }
}

TEST_F(LoopbackRouter, RefusesControlRequestsWithoutTheToken) {
  const std::string t(token);
  // Same length as the real token, so a check that only compared lengths would still be caught.
  const std::string wrong(t.size(), 'a');
  // Covers: no token, an empty one, a wrong one, one a character short, one a character long, a
  // misnamed key, another key holding the token, and an invoke whose body would otherwise be
  // accepted.
  const std::vector<Sent> cases{
      {http::verb::get, "/__ipc/stream"},
      {http::verb::get, "/__ipc/stream?token="},
      {http::verb::get, "/__ipc/stream?token=" + wrong},
      {http::verb::get, "/__ipc/stream?token=" + t.substr(1)},
      {http::verb::get, "/__ipc/stream?token=" + t + "0"},
      {http::verb::get, "/__ipc/stream?tok=" + t},
      {http::verb::get, "/__test/log?token=" + wrong},
      {http::verb::post, "/__test/close?x=" + t},
      {http::verb::post, "/__ipc/invoke?token=" + wrong, R"({"id":1,"cmd":"ping"})", std::string(own_origin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto routed = route(c);
    EXPECT_EQ(routed.response.result_int(), 403u);
    EXPECT_EQ(routed.response.body(), "bad token");
    EXPECT_EQ(routed.after, After::Answer);
  }
  // The refused invoke left nothing on the channel.
  EXPECT_EQ(queued(), json::array());
  // The token may sit anywhere in the query.
  EXPECT_EQ(route({http::verb::get, "/__ipc/stream?a=1&token=" + t + "&b"}).after, After::Stream);
}

// Without an Origin, invoke is refused outright. With a foreign one, every command, even "ping"
// and commands the ACL allows, gets 403 and an ACL-style reply in the body, together with an
// allow-origin header naming that origin so it can read the reply.
TEST_F(LoopbackRouter, AForeignOriginReadsOnlyItsRefusal) {
  const std::string invoke = with_token("/__ipc/invoke");
  EXPECT_EQ(send({http::verb::post, invoke, R"({"id":1,"cmd":"ping"})"}).body(), "origin required");

  // Differs from own_origin only in the port.
  const std::string foreign = "http://127.0.0.1:1";
  for (const char* cmd : {"ping", "detect_skyrim", "plugin:app|version", "plugin:window|minimize"}) {
    SCOPED_TRACE(cmd);
    const Response res = send(
        {http::verb::post, invoke, json{{"id", 9}, {"cmd", cmd}, {"args", json::object()}}.dump(), foreign});
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(res[http::field::access_control_allow_origin], foreign);
    EXPECT_EQ(json::parse(res.body()),
              (json{{"kind", "reply"},
                    {"id", 9},
                    {"ok", false},
                    {"error", "Command " + std::string(cmd) + " not allowed by ACL"}}));
  }
  // A body that does not parse gets 400 rather than the reply form, since no id can be read from
  // it.
  const Response unreadable = send({http::verb::post, invoke, R"({"cmd":)", foreign});
  EXPECT_EQ(unreadable.result_int(), 400u);
  EXPECT_TRUE(unreadable.body().starts_with("invalid call message: ")) << unreadable.body();

  // The log, stream, close and emit endpoints all answer "foreign origin" with After::Answer; the
  // checks below confirm that no window action was recorded and nothing was queued.
  for (const auto& [method, path] :
       std::vector<std::pair<http::verb, std::string>>{{http::verb::get, "/__test/log"},
                                                       {http::verb::get, "/__ipc/stream"},
                                                       {http::verb::post, "/__test/close"},
                                                       {http::verb::post, "/__test/emit"}}) {
    SCOPED_TRACE(path);
    const auto routed = route({method, with_token(path), R"({"event":"e"})", foreign});
    EXPECT_EQ(routed.response.body(), "foreign origin");
    EXPECT_EQ(routed.after, After::Answer);
  }
  EXPECT_EQ(recorder.log()["window"], json::array());
  EXPECT_EQ(queued(), json::array());
}

// An accepted invoke gets only 204; each reply goes onto the channel in call order, and the
// minimize call is recorded by the recorder.
TEST_F(LoopbackRouter, OurPageCallsAnswerOnTheChannel) {
  const Response sent = control(http::verb::post, "/__ipc/invoke", R"({"id":1,"cmd":"ping"})");
  EXPECT_EQ(sent.result_int(), 204u);
  control(http::verb::post, "/__ipc/invoke", R"({"id":2,"cmd":"plugin:window|minimize"})");
  control(http::verb::post, "/__ipc/invoke", R"({"id":3,"cmd":"nope"})");
  EXPECT_EQ(queued(), json::parse(R"([{"kind":"reply","id":1,"ok":true,"value":"pong"},
                                      {"kind":"reply","id":2,"ok":true,"value":null},
                                      {"kind":"reply","id":3,"ok":false,"error":"Command nope not found"}])"));
  EXPECT_EQ(recorder.log()["window"], json::array({"minimize"}));
}

// After::Stream leaves the connection to the transport as an event stream, so the response is not
// keep-alive; After::Close asks it to shut the host down after answering.
TEST_F(LoopbackRouter, TellsTheTransportWhatFollows) {
  const auto stream = route({http::verb::get, with_token("/__ipc/stream"), {}, std::string(own_origin)});
  EXPECT_EQ(stream.after, After::Stream);
  EXPECT_EQ(stream.response.result_int(), 200u);
  EXPECT_EQ(stream.response[http::field::content_type], "text/event-stream");
  EXPECT_FALSE(stream.response.keep_alive());
  // A page's EventSource sends no Origin.
  EXPECT_EQ(route({http::verb::get, with_token("/__ipc/stream")}).after, After::Stream);

  const auto close = route({http::verb::post, with_token("/__test/close")});
  EXPECT_EQ(close.after, After::Close);
  EXPECT_EQ(close.response.result_int(), 204u);

  struct Case {
    http::verb method;
    std::string_view path;
    unsigned status;
  };
  // A wrong method on an /__ipc path is 404, a wrong method on a known /__test path is 405, and an
  // unknown /__test path is 404.
  for (const Case& c :
       {Case{http::verb::post, "/__ipc/stream", 404}, Case{http::verb::get, "/__ipc/invoke", 404},
        Case{http::verb::get, "/__ipc/other", 404}, Case{http::verb::get, "/__test/close", 405},
        Case{http::verb::get, "/__test/dialog", 405}, Case{http::verb::post, "/__test/other", 404}}) {
    SCOPED_TRACE(c.path);
    const auto routed = route({c.method, with_token(std::string(c.path)), "{}"});
    EXPECT_EQ(routed.response.result_int(), c.status);
    EXPECT_EQ(routed.after, After::Answer);
  }
}

// The message call queues no reply until /__test/dialog supplies an answer, and that answer
// becomes the reply's value.
TEST_F(LoopbackRouter, DialogsWaitForTheTestsAnswer) {
  const std::string show =
      R"({"id":1,"cmd":"plugin:dialog|message","args":{"message":"¿Forzar?","title":"T",)"
      R"("kind":"warning","buttons":"YesNo"}})";
  control(http::verb::post, "/__ipc/invoke", show);
  EXPECT_EQ(queued(), json::array());
  EXPECT_EQ(control(http::verb::post, "/__test/dialog", R"({"answer":"Yes"})").result_int(), 204u);
  EXPECT_EQ(queued(), json::parse(R"([{"kind":"reply","id":1,"ok":true,"value":"Yes"}])"));

  // Queued before its dialog opens: delivered on the host thread, after the call that showed it.
  control(http::verb::post, "/__test/dialog", R"({"answer":"No"})");
  control(http::verb::post, "/__ipc/invoke",
          R"({"id":2,"cmd":"plugin:dialog|message","args":{"message":"m","buttons":"YesNo"}})");
  // The early answer is not applied inside the invoke call; it is delivered through the io
  // executor.
  EXPECT_EQ(queued(), json::array());
  // Runs the posted delivery on this thread, which puts reply 2 on the channel.
  io.run();
  EXPECT_EQ(queued(), json::parse(R"([{"kind":"reply","id":2,"ok":true,"value":"No"}])"));

  // The log records each dialog's arguments; when title and kind are left out, it records a null
  // title and the kind "info".
  EXPECT_EQ(json::parse(control(http::verb::get, "/__test/log").body())["dialogs"], json::parse(R"([
    {"message": "¿Forzar?", "title": "T", "kind": "warning", "buttons": "YesNo"},
    {"message": "m", "title": null, "kind": "info", "buttons": "YesNo"}])"));
}

TEST_F(LoopbackRouter, ControlBodiesAreReadStrictly) {
  struct Case {
    std::string_view path, body;
    unsigned status;
  };
  // Refused: a wrong key, a non-string answer, non-JSON, a missing event, a duplicated key and an
  // empty body. Each gets 400 with a message, and nothing is queued or recorded.
  const Case cases[] = {
      {"/__test/dialog", R"({"reply":"Yes"})", 400},
      {"/__test/dialog", R"({"answer":true})", 400},
      {"/__test/dialog", "not json", 400},
      {"/__test/emit", R"({"payload":1})", 400},
      {"/__test/emit", R"({"event":"a","event":"b"})", 400},
      {"/__test/emit", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = control(http::verb::post, std::string(c.path), std::string(c.body));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res.body().empty());
  }
  EXPECT_EQ(queued(), json::array());
  EXPECT_EQ(recorder.log()["dialogs"], json::array());

  // The payload's text is kept as sent: 1.50 reaches the channel as 1.50, not 1.5.
  EXPECT_EQ(control(http::verb::post, "/__test/emit", R"({"event":"update-progress","payload":{"n":1.50}})")
                .result_int(),
            204u);
  control(http::verb::post, "/__test/emit", R"({"event":"bare"})");
  // Compared as raw text rather than through queued(), since parsing would turn 1.50 into 1.5 and
  // hide whether the payload was passed through; an emit without a payload carries null.
  EXPECT_EQ(core->channel->drain(), R"([{"kind":"event","event":"update-progress","payload":{"n":1.50}},)"
                                    R"({"kind":"event","event":"bare","payload":null}])");
}

}  // namespace
