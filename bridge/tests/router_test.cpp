// The request handling as a pure function: built requests in, responses out, state checked.
#include "router.h"
#include "fake_audio_host.h"
#include "state_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace bridge = embervale_mumble_bridge;
namespace http = boost::beast::http;
using bridge::router::Request;
using bridge::router::Response;
using bridge::router::Router;

namespace {

// The port the router is built with. The Host checks below accept only loopback names with this
// port or with no port, so the default Host in Call names it too.
constexpr std::uint16_t port = 19999;
// The exact Vary value expected on preflight and ordinary answers alike, listing the request
// headers that the CORS answer may depend on.
constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";

// Describes one request to build. The defaults make a well-formed HTTP/1.1 JSON request to the
// loopback name, so each case sets only what it varies. An empty host means no Host header, and
// nullopt means no Content-Type header.
struct Call {
  http::verb method;
  std::string target;
  std::string body = {};
  std::optional<std::string> content_type = "application/json";
  std::string host = "127.0.0.1:19999";
  unsigned version = 11;
};

// Builds a Beast request from a Call. prepare_payload runs only for a nonempty body, so a bodiless
// request gets no Content-Length here, and the tests that need a declared length set one
// themselves.
Request build(const Call& c) {
  Request req{c.method, c.target, c.version};
  if (!c.host.empty()) req.set(http::field::host, c.host);
  if (c.content_type) req.set(http::field::content_type, *c.content_type);
  req.body() = c.body;
  if (!c.body.empty()) req.prepare_payload();
  return req;
}

// Reads a field as a string. A missing field reads as empty, which is how the tests assert that a
// header is absent.
std::string header(const Response& res, http::field f) {
  return std::string(res[f]);
}

// Lists the fields in order as name and value pairs, so two answers can be compared header for
// header, duplicates and order included.
std::vector<std::pair<std::string, std::string>> fields_of(const Response& res) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : res) fields.emplace_back(f.name_string(), f.value());
  return fields;
}

// Each test gets a fresh state fixture and a router over its shared app and a fake audio host.
// Requests go straight to respond with no socket, so nothing one test writes is seen by another.
class RouterTest : public ::testing::Test {
 protected:
  Response call(const Call& c) { return m_router.respond(build(c)); }
  // Uses the Call defaults, so the body goes as application/json to the loopback host over
  // HTTP/1.1.
  Response post(std::string target, std::string body) {
    return call({http::verb::post, std::move(target), std::move(body)});
  }

  // Declared before m_router on purpose: members are built in declaration order, so the state
  // exists when the router takes its shared app.
  bridge::testing::StateFixture m_state;
  Router m_router{{m_state.shared_app(),
                   std::make_shared<bridge::testing::FakeAudioHost>(bridge::testing::FakeHostSetup{})},
                  port};
};

// A known path used with the wrong method gives 405 with an Allow header listing the methods it
// takes. For example, GET on /pos gives 405 with Allow POST. Other statuses leave Allow absent.
TEST_F(RouterTest, MethodsAndPaths) {
  struct Case {
    http::verb method;
    std::string_view target;
    unsigned status;
    std::string_view allow;
  };
  // Routing is exact and case sensitive on the path: a trailing slash or a capital letter gives
  // 404, while a query string is ignored.
  const Case cases[] = {
      {http::verb::get, "/pos", 405, "POST"},
      {http::verb::get, "/talking", 405, "POST"},
      {http::verb::delete_, "/audio/settings", 405, "GET,HEAD,POST"},
      {http::verb::put, "/audio/voice-range", 405, "GET,HEAD,POST"},
      {http::verb::post, "/audio/diag", 405, "GET,HEAD"},
      {http::verb::post, "/health", 405, "GET,HEAD"},
      {http::verb::get, "/audio/device", 405, "POST"},
      {http::verb::get, "/audio/settings", 200, ""},
      {http::verb::get, "/audio/voice-range?x=1", 200, ""},
      {http::verb::get, "/nonexistent", 404, ""},
      {http::verb::get, "/health/", 404, ""},
      {http::verb::get, "/Health", 404, ""},
      {http::verb::get, "/", 404, ""},
      {http::verb::post, "/audio/settings/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::string(c.target));
    const Response res = call({c.method, std::string(c.target)});
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(header(res, http::field::allow), c.allow);
    // Each non-200 answer in this list has an empty body and an explicit Content-Length of 0.
    if (c.status != 200) {
      EXPECT_TRUE(res.body().empty());
      EXPECT_EQ(header(res, http::field::content_length), "0");
    }
  }
}

// Refusals included: a body after the headers would be read as the start of the next answer.
TEST_F(RouterTest, HeadAnswersLikeGetWithoutTheBody) {
  // Each case is run twice, as GET and as HEAD, with the same host.
  struct Case {
    std::string target;
    std::string host;
    unsigned status;
  };
  // Covers a success, a Host refusal and an unknown path, so HEAD is checked on answers refused
  // before routing as well as after it.
  const Case cases[] = {
      {"/audio/settings", "127.0.0.1:19999", 200},
      {"/health", "rebound.example:19999", 403},
      {"/nonexistent", "127.0.0.1:19999", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    Call get_call{http::verb::get, c.target};
    get_call.host = c.host;
    // The HEAD call is a copy of the GET call, so the two differ only in method.
    Call head_call = get_call;
    head_call.method = http::verb::head;
    const Response get = call(get_call);
    const Response head = call(head_call);
    EXPECT_EQ(head.result_int(), c.status);
    EXPECT_TRUE(head.body().empty());
    // HEAD must carry exactly the headers GET does, so its Content-Length gives the length of the
    // body GET would send.
    EXPECT_EQ(fields_of(head), fields_of(get));
    EXPECT_EQ(header(head, http::field::content_length), std::to_string(get.body().size()));
  }
  // The busy answer is built directly rather than through respond. Its Content-Length of 4 is the
  // length of "busy", and the text itself is dropped because the request is HEAD.
  const Response busy = m_router.unavailable(build({http::verb::head, "/audio/devices"}), "busy");
  EXPECT_TRUE(busy.body().empty());
  EXPECT_EQ(header(busy, http::field::content_length), "4");
  // HEAD is not taken as GET on a path that accepts only POST, so it gets 405.
  EXPECT_EQ(call({http::verb::head, "/pos"}).result_int(), 405);
}

// OPTIONS is answered on any path, known or not, with wildcard CORS headers and no credentials
// header. The final count of 0 shows that no talking handler wrote the block.
TEST_F(RouterTest, PreflightOnAnyPathNeverReachesAHandler) {
  for (std::string_view target : {"/pos", "/nonexistent", "/talking"}) {
    SCOPED_TRACE(target);
    // A body that the handler would refuse: the preflight answers before any handler.
    const Response res = call({http::verb::options, std::string(target), "{bad"});
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(header(res, http::field::access_control_allow_origin), "*");
    EXPECT_EQ(header(res, http::field::access_control_allow_methods), "*");
    EXPECT_EQ(header(res, http::field::access_control_allow_headers), "*");
    EXPECT_EQ(header(res, http::field::vary), vary);
    // The credentials header must be absent, since browsers reject credentials combined with a
    // wildcard origin.
    EXPECT_EQ(header(res, http::field::access_control_allow_credentials), "");
  }
  EXPECT_EQ(m_state.talking_block().count, 0u);
}

// The list spans 404, 405, 415, 422, 400, 200 and 403 answers. It also includes a 400 from the
// voice-range check, so the CORS headers are checked on each kind of answer.
TEST_F(RouterTest, EveryAnswerCarriesTheCorsHeaders) {
  const Call calls[] = {
      {http::verb::get, "/nonexistent"},
      {http::verb::get, "/pos"},
      {http::verb::post, "/talking", "{}", "text/plain"},
      {http::verb::post, "/talking", "{\"formids\":[-1]}"},
      {http::verb::post, "/talking", "{"},
      {http::verb::post, "/talking", "{\"formids\":[1]}"},
      {http::verb::get, "/audio/settings", "", std::nullopt, "evil.example:19999"},
      {http::verb::post, "/audio/voice-range", "{\"range_units\":0}"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.target + " " + c.body);
    const Response res = call(c);
    EXPECT_EQ(header(res, http::field::access_control_allow_origin), "*");
    EXPECT_EQ(header(res, http::field::vary), vary);
  }
  // The oversized-body answer is produced outside respond, so it is checked on its own.
  Request big = build({http::verb::post, "/talking"});
  EXPECT_EQ(header(m_router.body_too_large(big), http::field::access_control_allow_origin), "*");
}

TEST_F(RouterTest, OnlyTheLoopbackNamesOfThisPortAreServed) {
  struct Case {
    std::string target;
    std::string host;
    unsigned status;
    unsigned version = 11;
    std::string second_host = {};  // a second Host header after the first
  };
  const Case cases[] = {
      {"/audio/settings", "127.0.0.1:19999", 200},
      {"/audio/settings", "localhost:19999", 200},
      {"/audio/settings", "LOCALHOST:19999", 200},
      // What client libraries send for the default port of their scheme, or when they leave the
      // port out of the header.
      {"/audio/settings", "127.0.0.1", 200},
      {"/audio/settings", "localhost", 200},
      {"/audio/settings", "Localhost", 200},
      // HTTP/1.0 has no Host header; a browser always sends one.
      {"/audio/settings", "", 200, 10},
      {"/audio/settings", "evil.example", 403, 10},
      {"/audio/settings", "", 403},
      {"/audio/settings", "evil.example:19999", 403},
      {"/audio/settings", "127.0.0.1:80", 403},
      {"/audio/settings", "localhost:", 403},
      {"/audio/settings", "127.0.0.1.evil.example", 403},
      {"/audio/settings", "localhost:19999.evil.example", 403},
      // Which of two a proxy or a browser would use is anyone's guess.
      {"/audio/settings", "127.0.0.1:19999", 403, 11, "127.0.0.1:19999"},
      {"/audio/settings", "127.0.0.1:19999", 403, 11, "evil.example"},
      {"/audio/settings", "user@127.0.0.1:19999", 403},
      {"/nonexistent", "evil.example", 403},
      // An absolute-form target names the host itself and routes on its path.
      {"http://127.0.0.1:19999/audio/settings?q", "evil.example", 200},
      {"http://localhost/audio/settings", "evil.example", 200},
      {"http://evil.example/audio/settings", "127.0.0.1:19999", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host + " " + c.second_host + " HTTP/" + std::to_string(c.version));
    Call call_spec{http::verb::get, c.target};
    call_spec.host = c.host;
    call_spec.version = c.version;
    Request req = build(call_spec);
    // insert adds a field rather than replacing one, so the request carries two Host headers.
    if (!c.second_host.empty()) req.insert(http::field::host, c.second_host);
    const Response res = m_router.respond(req);
    EXPECT_EQ(res.result_int(), c.status);
  }
  // A preflight with a foreign host is refused, even though preflights on any path are otherwise
  // answered.
  Call preflight{http::verb::options, "/audio/settings"};
  preflight.host = "rebound.example:19999";
  EXPECT_EQ(call(preflight).result_int(), 403);
  // A foreign host asking to unmute is refused, and mute_input keeps its starting value of true.
  // That shows the handler never ran.
  Call unmute{http::verb::post, "/audio/settings", R"({"mute_input":false})"};
  unmute.host = "rebound.example:19999";
  const Response refused = call(unmute);
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), "Host must be 127.0.0.1:19999 or localhost:19999");
  EXPECT_TRUE(m_state.app().voice.audio_settings->load().mute_input);
}

// The media type is matched case-insensitively as application/json or any +json subtype, with
// parameters ignored. Near misses such as jsonx, a bare application, or text/json give 415.
TEST_F(RouterTest, ContentTypeAndDeclaredLengthAreCheckedFromTheHead) {
  struct Case {
    std::optional<std::string> content_type;
    unsigned status;
  };
  const Case cases[] = {
      {std::nullopt, 415},        {"text/plain", 415},
      {"application", 415},       {"application/", 415},
      {"application/jsonx", 415}, {"text/json", 415},
      {"application/json", 200},  {"application/json; charset=utf-8", 200},
      {"Application/JSON", 200},  {"application/vnd.example+json", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    const Response res = call({http::verb::post, "/talking", R"({"formids":[1]})", c.content_type});
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 415) {
      EXPECT_EQ(res.body(), "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(header(res, http::field::content_type), "text/plain; charset=utf-8");
    }
  }

  // A declared body over 2 MiB is refused before it is read, but a wrong type still wins.
  Request big = build({http::verb::post, "/talking"});
  // Only the declared length is set. answer_without_body decides from the head alone, so no body
  // is needed.
  big.content_length(3 * 1024 * 1024);
  auto early = m_router.answer_without_body(big);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->result_int(), 413);
  EXPECT_EQ(early->body(), "Failed to buffer the request body: length limit exceeded");
  big.set(http::field::content_type, "text/plain");
  // With both faults present, the type check comes first, giving 415 rather than 413.
  EXPECT_EQ(m_router.answer_without_body(big)->result_int(), 415);

  Request fits = build({http::verb::post, "/talking"});
  // Exactly body_limit bytes is not over the limit, so there is no early answer and the body would
  // be read.
  fits.content_length(bridge::router::body_limit);
  EXPECT_FALSE(m_router.answer_without_body(fits));
  // The given reason is appended to the fixed prefix of the unreadable-body answer.
  EXPECT_EQ(m_router.body_unreadable(fits, "partial message").body(),
            "Failed to buffer the request body: partial message");
}

// JSON syntax errors give 400, and type or shape errors give 422, each with the reason plus line
// and column. Ids must fit u32, so -2 and 4294967296 are refused, and a repeated formids field
// counts as a duplicate.
TEST_F(RouterTest, TalkingBodiesAndTheirRefusals) {
  struct Case {
    std::string_view body;
    unsigned status;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"formids": [1, -2]})", 422,
       "Failed to deserialize the JSON body into the target type: formids[1]: invalid value: integer `-2`, "
       "expected "
       "u32 at line 1 column 18"},
      {R"({"formids": [1, 2])", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 18"},
      {R"({"formids":[4294967296]})", 422,
       "Failed to deserialize the JSON body into the target type: formids[0]: invalid value: integer "
       "`4294967296`, "
       "expected u32 at line 1 column 22"},
      {R"({"formids":[1.5]})", 422,
       "Failed to deserialize the JSON body into the target type: formids[0]: invalid type: floating point "
       "`1.5`, "
       "expected u32 at line 1 column 15"},
      {R"({"formids":["5"]})", 422,
       "Failed to deserialize the JSON body into the target type: formids[0]: invalid type: string \"5\", "
       "expected "
       "u32 at line 1 column 15"},
      {R"({"formids":[null]})", 422,
       "Failed to deserialize the JSON body into the target type: formids[0]: invalid type: null, expected "
       "u32 at "
       "line 1 column 16"},
      {R"({"formids":null})", 422,
       "Failed to deserialize the JSON body into the target type: formids: invalid type: null, expected a "
       "sequence "
       "at line 1 column 15"},
      {R"({"ids":[1]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `formids` at line 1 column "
       "11"},
      {R"({"formids":[1],"formids":[2]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `formids` at line 1 column "
       "28"},
      {R"("x")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected "
       "struct "
       "TalkingBody at line 1 column 3"},
      {R"([[1],[2]])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
       "TalkingBody "
       "with 1 element at line 1 column 9"},
      {R"({"formids":[1]} x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"formids":[1e400]})", 400,
       "Failed to parse the request body as JSON: number overflow parsing '1e400' at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = post("/talking", std::string(c.body));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.text);
  }
  // None of them touched the block or the stamp of the last list.
  const auto block = m_state.talking_block();
  EXPECT_EQ(block.count, 0u);
  EXPECT_EQ(block.stamp, 0u);
  EXPECT_FALSE(m_state.app().last_talking->load());
}

// Ids keep their order, duplicates and zeros. A list longer than 16 is cut to its first 16, a
// one-element array stands for the struct, and unknown fields are ignored.
TEST_F(RouterTest, AcceptedTalkingListsReachTheBlock) {
  struct Case {
    std::string_view body;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {R"({"formids":[7,0,7,4294967295]})", {7, 0, 7, 4294967295u}},
      {R"({"formids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {R"([[5, 6]])", {5, 6}},
      {R"({"other":true,"formids":[9]})", {9}},
      {R"({"formids":[]})", {}},
  };
  // Stamps are checked only for not going backward across the accepted lists.
  std::uint64_t last_stamp = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = post("/talking", std::string(c.body));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(header(res, http::field::content_type), "");
    const auto block = m_state.talking_block();
    // Magic and version are checked again after each accepted write.
    EXPECT_EQ(block.magic, 0xDEADBEEFu);
    EXPECT_EQ(block.version, 1u);
    ASSERT_EQ(block.count, c.ids.size());
    // Slots past count must read 0, so a shorter list clears what a longer one left. For example,
    // [5,6] after the 16-id list leaves slots 2 to 15 at 0.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(block.ids[i], i < c.ids.size() ? c.ids[i] : 0u) << i;
    EXPECT_GE(block.stamp, last_stamp);
    last_stamp = block.stamp;
  }
  // The record of the last accepted list is set once any list is accepted, including the empty
  // one.
  EXPECT_TRUE(m_state.app().last_talking->load());
}

// 1e39 overflows f32 and is refused as non-finite with 400. Missing or wrongly typed fields give
// 422. cell_id and cellId name the same field, so giving both is reported as a duplicate cellId.
TEST_F(RouterTest, PositionReports) {
  struct Case {
    std::string_view body;
    unsigned status;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"x":1e39,"y":0,"z":0,"yaw":0})", 400, "non-finite floats in body"},
      {R"({"x":0,"y":0,"z":0,"yaw":-1e39})", 400, "non-finite floats in body"},
      {R"({"x":0,"y":0,"z":0})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `yaw` at line 1 column 19"},
      {R"({"x":null,"y":0,"z":0,"yaw":0})", 422,
       "Failed to deserialize the JSON body into the target type: x: invalid type: null, expected f32 at "
       "line 1 "
       "column 9"},
      {R"({"x":"1","y":0,"z":0,"yaw":0})", 422,
       "Failed to deserialize the JSON body into the target type: x: invalid type: string \"1\", expected "
       "f32 at "
       "line 1 column 8"},
      {R"({"x":0,"y":0,"z":0,"yaw":0,"cell_id":"a","cellId":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `cellId` at line 1 column "
       "53"},
      {R"([1,2,3])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct PosBody "
       "with 6 "
       "elements at line 1 column 7"},
      {R"({"x":0,"y":0,"z":0,"yaw":0,"cell_id":5})", 422,
       "Failed to deserialize the JSON body into the target type: cell_id: invalid type: integer `5`, "
       "expected a "
       "string at line 1 column 38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = post("/pos", std::string(c.body));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.text);
  }
  // None of the refused reports set the last-report time or the listener pose, or advanced the
  // link's ui_tick.
  auto& app = m_state.app();
  EXPECT_FALSE(app.last_pos->load());
  EXPECT_FALSE(app.voice.listener->load());
  EXPECT_EQ(app.link->with([](auto& l) { return l.local().ui_tick; }), 0u);

  // The array form takes either four or six elements, unknown fields are ignored, and playerName
  // and cellId are accepted spellings. The listener keeps the pose of the last report.
  const std::string_view accepted[] = {
      R"({"x":1,"y":2,"z":3,"yaw":0.5,"unknown":[1,2]})",
      R"([1,2,3,0.5])",
      R"([1,2,3,0.5,"cell",null])",
      R"({"x":100.5,"y":-20,"z":3.25,"yaw":1,"cellId":"c","playerName":"n"})",
  };
  for (auto body : accepted) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/pos", std::string(body)).result_int(), 200);
  }
  EXPECT_TRUE(app.last_pos->load());
  const auto pose = app.voice.listener->load();
  ASSERT_TRUE(pose);
  EXPECT_EQ(pose->x, 100.5f);
  EXPECT_EQ(pose->y, -20.0f);
  EXPECT_EQ(pose->z, 3.25f);
  EXPECT_EQ(pose->yaw, 1.0f);
  // ui_tick counts accepted reports: four accepted give 4, and the refused reports above added
  // nothing.
  EXPECT_EQ(app.link->with([](auto& l) { return l.local().ui_tick; }), 4u);
}

TEST_F(RouterTest, AudioSettings) {
  struct Case {
    std::string_view body;  // empty: GET
    unsigned status;
    std::string_view reply;
  };
  // The cases run in order on one state, and each reply shows the settings after its patch. Gains
  // are clamped to 0..2, so 5 becomes 2.0, -1 becomes 0.0, and 1e39 becomes 2.0 rather than being
  // refused. Null or absent fields keep their value, and unknown fields are ignored.
  const Case cases[] = {
      {"", 200, R"({"mute_input":true,"mute_output":false,"gain_input":1.0,"gain_output":1.0})"},
      {"{}", 200, R"({"mute_input":true,"mute_output":false,"gain_input":1.0,"gain_output":1.0})"},
      {R"({"volume":3})", 200,
       R"({"mute_input":true,"mute_output":false,"gain_input":1.0,"gain_output":1.0})"},
      {R"({"gain_input":5,"gain_output":-1})", 200,
       R"({"mute_input":true,"mute_output":false,"gain_input":2.0,"gain_output":0.0})"},
      {R"({"gain_input":0.1,"gain_output":1e39})", 200,
       R"({"mute_input":true,"mute_output":false,"gain_input":0.1,"gain_output":2.0})"},
      {R"({"mute_input":null,"mute_output":true})", 200,
       R"({"mute_input":true,"mute_output":true,"gain_input":0.1,"gain_output":2.0})"},
      // A data error anywhere refuses the whole patch.
      {R"({"gain_input":1.5,"mute_input":0})", 422,
       "Failed to deserialize the JSON body into the target type: mute_input: invalid type: integer `0`, "
       "expected a "
       "boolean at line 1 column 32"},
      {R"({"mute_input":false,"mute_input":false})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mute_input` at line 1 "
       "column 38"},
      {R"([false,null,1.25,null])", 200,
       R"({"mute_input":false,"mute_output":true,"gain_input":1.25,"gain_output":2.0})"},
      {R"([true,false,1])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct "
       "AudioPatch with 4 "
       "elements at line 1 column 14"},
      {"", 200, R"({"mute_input":false,"mute_output":true,"gain_input":1.25,"gain_output":2.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = c.body.empty() ? call({http::verb::get, "/audio/settings"})
                                        : post("/audio/settings", std::string(c.body));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.reply);
    // Successful answers are JSON, and refusals are plain text in UTF-8.
    EXPECT_EQ(header(res, http::field::content_type),
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, VoiceRange) {
  struct Case {
    std::string_view body;  // empty: GET
    unsigned status;
    std::string_view reply;
  };
  // The range starts at 2100 and is clamped above at 10000, so 15000 reads back as 10000. Zero,
  // negative zero, negatives and values that overflow f32 give 400, while the tiny positive 1e-45
  // is accepted and echoed.
  const Case cases[] = {
      {"", 200, R"({"range_units":2100.0})"},
      {R"({"range_units":15000})", 200, R"({"range_units":10000.0})"},
      {R"({"range_units":0})", 400, "range_units must be positive"},
      {R"({"range_units":-0.0})", 400, "range_units must be positive"},
      {R"({"range_units":-5})", 400, "range_units must be positive"},
      {R"({"range_units":1e39})", 400, "range_units must be positive"},
      {"", 200, R"({"range_units":10000.0})"},
      {R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `range_units` at line 1 "
       "column 2"},
      {R"([0.5])", 200, R"({"range_units":0.5})"},
      {R"([0.5, 1])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
       "VoiceRangeBody "
       "with 1 element at line 1 column 8"},
      {R"({"range_units":1e-45})", 200, R"({"range_units":1e-45})"},
      {R"({"range_units":10000})", 200, R"({"range_units":10000.0})"},
      {R"({"range_units":1234.567})", 200, R"({"range_units":1234.567})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = c.body.empty() ? call({http::verb::get, "/audio/voice-range"})
                                        : post("/audio/voice-range", std::string(c.body));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.reply);
  }
  // The last accepted range stays in the shared state as the float 1234.567f.
  EXPECT_EQ(m_state.app().voice.voice_range->load(), 1234.567f);
}

}  // namespace
