// The HTTP service on the wire, through curl: routes and methods, HEAD, preflights, the body
// rules with and without "Expect: 100-continue", HTTP/1.0, keep-alive and the Host guard.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

namespace {

using e2e::Bridge;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Splits curl's "-i" output into its responses; bodies are cut by their Content-Length.
std::vector<Reply> parse_replies(std::string_view out, bool head = false) {
  std::vector<Reply> replies;
  while (out.starts_with("HTTP/")) {
    const auto end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Reply r;
    std::string_view head_text = out.substr(0, end);
    r.status = std::stoi(std::string(head_text.substr(9, 3)));
    head_text.remove_prefix(std::min(head_text.size(), head_text.find("\r\n") + 2));
    while (!head_text.empty()) {
      const auto eol = std::min(head_text.find("\r\n"), head_text.size());
      const std::string_view line = head_text.substr(0, eol);
      const auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = std::string(line.substr(colon + 2));
      head_text.remove_prefix(std::min(head_text.size(), eol + 2));
    }
    out.remove_prefix(end + 4);
    const std::size_t length = (head || r.status == 100) ? 0 : std::stoul("0" + r.header("content-length"));
    r.body = std::string(out.substr(0, length));
    out.remove_prefix(std::min(out.size(), length));
    replies.push_back(std::move(r));
  }
  return replies;
}

class Http : public ::testing::Test {
 protected:
  std::vector<Reply> curl(std::vector<std::string> args, bool head = false) {
    std::vector<std::string> argv = {"curl", "-sS", "-i"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = e2e::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_replies(r.out, head);
  }
  Reply curl_one(std::vector<std::string> args) {
    auto replies = curl(std::move(args));
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies.back();
  }
  std::string url(std::string_view path) const { return m_bridge.url(path); }

  Bridge m_bridge;
};

// The route table itself is the router's (router_test); on the wire, a refusal still carries
// its Allow and CORS headers and an empty body.
TEST_F(Http, RefusedMethodsAndPathsOnTheWire) {
  const Reply wrong_method = curl_one({"-X", "DELETE", url("/audio/settings")});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "GET,HEAD,POST");
  EXPECT_EQ(wrong_method.header("access-control-allow-origin"), "*");
  EXPECT_EQ(wrong_method.body, "");
  const Reply unknown = curl_one({url("/health/")});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.header("access-control-allow-origin"), "*");
}

TEST_F(Http, HeadHasTheHeadersOfGet) {
  const Reply get = curl_one({url("/audio/settings")});
  const auto heads = curl({"-I", url("/audio/settings")}, true);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].status, 200);
  EXPECT_EQ(heads[0].headers, get.headers);
  EXPECT_EQ(get.body, R"({"mute_input":true,"mute_output":false,"gain_input":1.0,"gain_output":1.0})");
}

// The device routes are answered off the HTTP thread; on one kept-alive connection they and
// the inline routes still answer in order.
TEST_F(Http, DeviceRoutesAnswerFromTheWorkerThreads) {
  // Options do not carry over "--next": the second group repeats "-sS -i".
  const auto replies =
      curl({url("/audio/devices"), url("/health"), "--next", "-sS", "-i", "-H",
            "Content-Type: application/json", "-d", R"({"kind":"input"})", url("/audio/device")});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].header("content-type"), "application/json");
  EXPECT_NE(replies[0].body.find("\"input_devices\":["), std::string::npos) << replies[0].body;
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_NE(replies[1].body.find("\"bridge\":\"ok\""), std::string::npos);
  EXPECT_EQ(replies[2].body, R"({"ok":false,"error":"capture not initialized","selected":null})");
  const auto heads = curl({"-I", url("/audio/devices")}, true);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].header("content-length"), replies[0].header("content-length"));
}

TEST_F(Http, PreflightAndSimpleCrossOriginRequests) {
  for (std::string path : {"/pos", "/nonexistent"}) {
    SCOPED_TRACE(path);
    const Reply r = curl_one({"-X", "OPTIONS", "-H", "Origin: http://game.example", "-H",
                              "Access-Control-Request-Method: POST", "-H",
                              "Access-Control-Request-Headers: content-type", url(path)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    // Nothing that lets public sites reach into the private network, and no credentials.
    EXPECT_EQ(r.header("access-control-allow-private-network"), "");
    EXPECT_EQ(r.header("access-control-allow-credentials"), "");
  }
  const Reply simple = curl_one({"-H", "Origin: http://game.example", url("/audio/voice-range")});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.header("access-control-allow-origin"), "*");
  EXPECT_EQ(simple.body, R"({"range_units":2100.0})");
}

// Body rules that only the socket shows: limits against bodies actually sent (with and without
// "Expect: 100-continue", chunked), and small bodies in those framings. The content-type and
// JSON refusals are the router's (router_test).
TEST_F(Http, BodyRules) {
  e2e::TempDir dir;
  const auto big = dir.path() / "big.json";
  std::ofstream(big) << std::string(3 * 1024 * 1024, ' ');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const std::string json = "Content-Type: application/json";
  const Case cases[] = {
      {"3 MiB",
       {"-H", json, "-H", "Expect:", "--data-binary", "@" + big.string()},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"3 MiB, expect",
       {"-H", json, "-H", "Expect: 100-continue", "--data-binary", "@" + big.string()},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"3 MiB, chunked",
       {"-H", json, "-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary", "@" + big.string()},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"3 MiB text",
       {"-H", "Content-Type: text/plain", "-H", "Expect:", "--data-binary", "@" + big.string()},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"chunked small",
       {"-H", json, "-H", "Transfer-Encoding: chunked", "--data-binary", R"({"formids":[3]})"},
       200,
       ""},
      {"expect small",
       {"-H", json, "-H", "Expect: 100-continue", "--data-binary", R"({"formids":[4]})"},
       200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(url("/talking"));
    const auto replies = curl(args);
    ASSERT_FALSE(replies.empty());
    const Reply& r = replies.back();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // "100 Continue" comes only for a body that passed the head checks.
    const bool continued = replies.size() == 2 && replies[0].status == 100;
    if (c.name == "3 MiB, expect") {
      EXPECT_FALSE(continued);
    }
    if (c.name == "expect small") {
      EXPECT_TRUE(continued);
    }
  }
}

// The whole body is read: bytes after a NUL count, and a body near the limit, full of values
// under a key no record has, is read in time proportional to its size (a quadratic reader
// took minutes here) without holding up other connections.
TEST_F(Http, WholeBodiesAreReadWhateverTheirBytes) {
  e2e::HttpClient client(m_bridge.port());
  using namespace std::string_literals;
  const auto nul = client.post_json("/talking", "{\"formids\":[9]}\0garbage"s);
  EXPECT_EQ(nul.result_int(), 400);
  EXPECT_EQ(nul.body(), "Failed to parse the request body as JSON: trailing characters at line 1 column 16");

  std::string big = "{\"junk\":[0";
  while (big.size() < 2 * 1024 * 1024 - 64) big += ",0";
  big += "],\"formids\":[5]}";
  EXPECT_EQ(client.post_json("/talking", big + "\0"s).result_int(), 400);
  std::thread big_one([&] {
    e2e::HttpClient other(m_bridge.port());
    EXPECT_EQ(other.post_json("/talking", big).result_int(), 200);
  });
  EXPECT_EQ(client.request(e2e::http::verb::get, "/audio/voice-range").result_int(), 200);
  big_one.join();
  const auto block = e2e::peek(m_bridge.talking_block_name(), 88)[0];
  EXPECT_EQ(block[8], 1);
  EXPECT_EQ(block[12], 5);
}

TEST_F(Http, KeepAliveAndHttp10) {
  // One curl, three requests on one connection.
  const auto replies = curl({"-v", url("/audio/settings"), url("/audio/voice-range"), url("/nope")});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[2].status, 404);
  const auto verbose = e2e::run({"curl", "-sS", "-v", "-o", "/dev/null", "-o", "/dev/null",
                                 url("/audio/settings"), url("/audio/voice-range")});
  EXPECT_NE(verbose.err.find("Re-using existing connection"), std::string::npos) << verbose.err;

  const Reply old = curl_one({"--http1.0", url("/audio/voice-range")});
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, R"({"range_units":2100.0})");
  const Reply old_post = curl_one({"--http1.0", "-H", "Content-Type: application/json", "--data-binary",
                                   R"({"range_units":50})", url("/audio/voice-range")});
  EXPECT_EQ(old_post.body, R"({"range_units":50.0})");
}

TEST_F(Http, ForeignHostsAreRefused) {
  const std::string port = std::to_string(m_bridge.port());
  const Reply rebound =
      curl_one({"-H", "Host: attacker.example:" + port, "-H", "Content-Type: application/json",
                "--data-binary", R"({"mute_input":false})", url("/audio/settings")});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "Host must be 127.0.0.1:" + port + " or localhost:" + port);
  EXPECT_EQ(curl_one({"-X", "OPTIONS", "-H", "Host: attacker.example", url("/pos")}).status, 403);
  const Reply by_name = curl_one({"-H", "Host: localhost:" + port, url("/audio/settings")});
  EXPECT_EQ(by_name.status, 200);
  // The refused patch changed nothing.
  EXPECT_NE(by_name.body.find(R"("mute_input":true)"), std::string::npos);
}

// A refused page's connection closes after the answer, so that a browser cannot pool it; and a
// refusal to HEAD has its headers alone, or a client keeping the connection would read the text
// as the start of its next answer.
TEST_F(Http, AForeignHostRefusalClosesItsConnection) {
  const std::string port = std::to_string(m_bridge.port());
  const std::string text = "Host must be 127.0.0.1:" + port + " or localhost:" + port;
  for (std::string_view method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    e2e::RawConnection page(m_bridge.port());
    page.send(std::string(method) + " /health HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n");
    const std::string reply = page.read_until_closed(2s);
    EXPECT_TRUE(page.peer_closed());
    const auto parsed = parse_replies(reply, method == "HEAD");
    ASSERT_EQ(parsed.size(), 1u) << reply;
    EXPECT_EQ(parsed[0].status, 403);
    EXPECT_EQ(parsed[0].header("connection"), "close");
    EXPECT_EQ(parsed[0].header("content-length"), std::to_string(text.size()));
    EXPECT_EQ(parsed[0].header("access-control-allow-origin"), "*");
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, method == "HEAD" ? "" : text);
  }
}

// A device request that had the lane at once is answered even though its client half-closed
// right after sending it.
TEST_F(Http, AHalfClosedDeviceRequestIsAnswered) {
  e2e::RawConnection client(m_bridge.port());
  client.send("GET /audio/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_bridge.port()) +
              "\r\n\r\n");
  client.shutdown_send();
  const std::string reply = client.read_until_closed();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\"input_devices\":["), std::string::npos) << reply;
}

TEST_F(Http, SettingsAndRangeRoundTrip) {
  const Reply patched =
      curl_one({"-H", "Content-Type: application/json", "--data-binary",
                R"({"mute_input":false,"gain_input":0.3,"gain_output":1e39})", url("/audio/settings")});
  EXPECT_EQ(patched.body, R"({"mute_input":false,"mute_output":false,"gain_input":0.3,"gain_output":2.0})");
  EXPECT_EQ(patched.header("content-type"), "application/json");
  const Reply refused = curl_one({"-H", "Content-Type: application/json", "--data-binary",
                                  R"({"range_units":-5})", url("/audio/voice-range")});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "range_units must be positive");
  EXPECT_EQ(curl_one({url("/audio/voice-range")}).body, R"({"range_units":2100.0})");
  EXPECT_EQ(curl_one({url("/audio/settings")}).body, patched.body);
}

}  // namespace
