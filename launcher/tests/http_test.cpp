#include "src/http.h"

#include "test_app.h"
#include "vendor_host.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace app_lib;
using app_lib::testing::Route;
using app_lib::testing::VendorHost;
using namespace std::chrono_literals;

namespace {

// Records what a download delivered; fails its open or its n-th write on request.
class RecordingSink : public http::Sink {
 public:
  Result<void> open(std::optional<std::uint64_t> declared_length) override {
    ++opens;
    declared = declared_length;
    if (fail_open) return platform::OsError(EISDIR);
    return {};
  }
  Result<void> write(std::span<const char> chunk) override {
    if (fail_write_at && writes == *fail_write_at) return platform::OsError(ENOSPC);
    ++writes;
    body.append(chunk.data(), chunk.size());
    return {};
  }
  int opens = 0;
  int writes = 0;
  std::string body;
  std::optional<std::uint64_t> declared;
  bool fail_open = false;
  std::optional<int> fail_write_at;
};

common::json::Result<std::string> read_name(const common::json::Value& v) {
  static constexpr common::json::FieldSpec fields[] = {{.name = "name"}};
  auto rec = common::json::Record::open(v, "Doc", fields, 1);
  if (!rec) return rec.error();
  return rec->field("name", common::json::read_string);
}

std::string fetch_name(const std::string& url, const http::Options& options = {}) {
  auto r = http::fetch_json(url, read_name, 1024 * 1024, options);
  return r ? "name " + *r : r.error().text();
}

std::string download_text(const std::string& url, RecordingSink& sink, const http::Options& options = {}) {
  auto client = http::Client::create(options);
  if (!client) return client.error().text();
  auto r = client->download(url, sink);
  return r ? "ok" : r.error().display();
}

std::string big_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

TEST(HttpClient, PublishedJsonIsReadWhateverTheStatus) {
  VendorHost host;
  host.set("/ok", Route::json(R"({"name":"a"})"));
  host.set("/server-error", Route::json(R"({"name":"b","extra":1})", 500));
  host.set("/html-404", Route{.status = 404, .body = "<html>gone</html>"});
  host.set("/bom", Route::json("\xEF\xBB\xBF{\"name\":\"c\"}"));
  host.set("/dup", Route::json(R"({"name":"a","name":"b"})"));
  host.set("/moved", Route::redirect("/ok"));
  host.set("/loop", Route::redirect("/loop"));
  host.set("/dropped", Route{.drop = true});
  host.set("/cut", Route{.body = R"({"name":"long enough"})", .send_only = 5});
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(app_lib::testing::closed_port()) + "/embervale/manifest.json";
  // libcurl's easy handle would guess "http://" and send the user and password.
  host.set("/guessed", Route::json(R"({"name":"g"})"));
  const std::string guessed = "httpuser:pw@127.0.0.1:" + std::to_string(host.port()) + "/guessed";

  struct Case {
    std::string url, result;
  };
  const Case cases[] = {
      {host.url("/ok"), "name a"},
      {host.url("/server-error"), "name b"},
      {host.url("/html-404"), "error decoding response body"},
      {host.url("/bom"), "error decoding response body"},
      {host.url("/dup"), "error decoding response body"},
      {host.url("/moved"), "name a"},
      {host.url("/loop"), "error following redirect for url (" + host.url("/loop") + ")"},
      {host.url("/dropped"), "error sending request for url (" + host.url("/dropped") + ")"},
      {host.url("/cut"), "error reading response body for url (" + host.url("/cut") + ")"},
      {dead, "error sending request for url (" + dead + ")"},
      {"ftp://127.0.0.1/x", "error sending request for url (ftp://127.0.0.1/x)"},
      {guessed, "error sending request for url (" + guessed + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch_name(c.url), c.result);
  }
  EXPECT_EQ(host.hits("/guessed"), 0u);
  // A fetch sends nothing of its own beyond what the transfer needs: no compression asked for.
  for (const auto& r : host.requests()) EXPECT_FALSE(r.header("Accept-Encoding")) << r.target;
}

TEST(HttpClient, DownloadStreamsIntoTheSinkOnlyAfterAGoodHead) {
  VendorHost host;
  const std::string body = big_body(700'000);
  host.set("/file", Route{.body = body});
  host.set("/dribble", Route{.body = "abcdefghij", .piece = 3, .piece_delay = 20ms});
  host.set("/empty", Route{});
  host.set("/missing", Route{.status = 404, .body = "not here"});
  host.set("/unavailable", Route{.status = 503, .body = "later"});
  host.set("/cut", Route{.body = body, .send_only = 1000});
  host.set("/moved", Route::redirect("/file", 301));
  host.set("/to-file-scheme", Route::redirect("file:///etc/hostname"));

  struct Case {
    std::string target, result;
    int opens;
    std::string body;
    std::optional<std::uint64_t> declared = std::nullopt;  // the length the sink was told
  };
  const Case cases[] = {
      {"/file", "ok", 1, body, body.size()},
      {"/dribble", "ok", 1, "abcdefghij", 10},
      {"/empty", "ok", 1, "", 0},
      {"/moved", "ok", 1, body, body.size()},
      {"/missing", "http: HTTP status client error (404 Not Found) for url (" + host.url("/missing") + ")", 0,
       ""},
      {"/unavailable",
       "http: HTTP status server error (503 Service Unavailable) for url (" + host.url("/unavailable") + ")",
       0, ""},
      {"/cut", "http: error reading response body for url (" + host.url("/cut") + ")", 1,
       body.substr(0, 1000), body.size()},
      {"/to-file-scheme", "http: error sending request for url (" + host.url("/to-file-scheme") + ")", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingSink sink;
    EXPECT_EQ(download_text(host.url(c.target), sink), c.result);
    EXPECT_EQ(sink.opens, c.opens);
    EXPECT_EQ(sink.body, c.body);
    EXPECT_EQ(sink.declared, c.declared);
  }

  // A body of no declared length: the sink is told none.
  host.set("/endless", Route{.body = "tick", .endless = true});
  RecordingSink endless;
  endless.fail_write_at = 0;
  EXPECT_EQ(download_text(host.url("/endless"), endless), "io: No space left on device (os error 28)");
  EXPECT_EQ(endless.opens, 1);
  EXPECT_EQ(endless.declared, std::nullopt);
}

TEST(HttpClient, SinkFailuresComeBackAsIo) {
  VendorHost host;
  host.set("/file", Route{.body = big_body(600'000), .piece = 100'000, .piece_delay = 1ms});
  RecordingSink cannot_open;
  cannot_open.fail_open = true;
  EXPECT_EQ(download_text(host.url("/file"), cannot_open), "io: Is a directory (os error 21)");
  EXPECT_EQ(cannot_open.writes, 0);

  RecordingSink disk_full;
  disk_full.fail_write_at = 1;
  EXPECT_EQ(download_text(host.url("/file"), disk_full), "io: No space left on device (os error 28)");
  EXPECT_EQ(disk_full.writes, 1);

  host.set("/empty", Route{});
  RecordingSink empty_cannot_open;
  empty_cannot_open.fail_open = true;
  EXPECT_EQ(download_text(host.url("/empty"), empty_cannot_open), "io: Is a directory (os error 21)");
}

TEST(HttpClient, StalledTransfersAndLateHeadsEndWithAnError) {
  VendorHost host;
  host.set("/held", Route{.body = big_body(5000), .send_only = 1, .hold = true});
  host.set("/silent", Route{.body = big_body(5000), .send_only = 0, .hold = true});
  host.set("/late", Route{.body = "x", .head_delay = 5s});
  const http::Options one_second{.min_rate = {.window = 1s}};
  const auto timed_out = [&](std::string_view target) {
    return "http: operation timed out for url (" + host.url(target) + ")";
  };

  RecordingSink held;
  EXPECT_EQ(download_text(host.url("/held"), held, one_second), timed_out("/held"));
  EXPECT_EQ(held.body.size(), 1u);

  // The sink opens with the head, told its length before any byte of the body.
  RecordingSink silent;
  EXPECT_EQ(download_text(host.url("/silent"), silent, one_second), timed_out("/silent"));
  EXPECT_EQ(silent.opens, 1);
  EXPECT_EQ(silent.declared, 5000u);
  EXPECT_TRUE(silent.body.empty());

  // A stall or a total time-out before the head reads as a request that could not be sent.
  RecordingSink late;
  EXPECT_EQ(download_text(host.url("/late"), late, one_second),
            "http: error sending request for url (" + host.url("/late") + ")");
  EXPECT_EQ(late.opens, 0);
  EXPECT_EQ(fetch_name(host.url("/late"), {.total_timeout = 300ms}),
            "error sending request for url (" + host.url("/late") + ")");
}

TEST(HttpClient, OneClientReusesItsConnection) {
  VendorHost host;
  host.set("/a", Route{.body = "first"});
  host.set("/b", Route{.body = "second"});
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  RecordingSink a, b;
  ASSERT_TRUE(client->download(host.url("/a"), a));
  ASSERT_TRUE(client->download(host.url("/b"), b));
  auto text = client->get_text(host.url("/a"));
  ASSERT_TRUE(text);
  EXPECT_EQ(a.body + b.body + *text, "firstsecondfirst");
  EXPECT_EQ(host.requests().size(), 3u);
}

TEST(HttpClient, PostSendsItsBodyAndOneContentType) {
  VendorHost host;
  host.set("/embervale/report", Route{.status = 201, .body = "thanks"});
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  constexpr char bytes[] =
      "PK\x03\x04\0\x01"
      "binary";
  const std::string zip(bytes, sizeof bytes - 1);
  auto r = client->post(host.url("/embervale/report"), "application/zip", zip);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "thanks");
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, zip);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/zip");

  const std::string dead =
      "http://127.0.0.1:" + std::to_string(app_lib::testing::closed_port()) + "/embervale/report";
  auto failed = client->post(dead, "application/zip", zip);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "error sending request for url (" + dead + ")");

  // A reply past its cap or its deadline after the body went ends the exchange.
  host.set("/endless", Route{.body = big_body(4096), .endless = true});
  host.set("/late", Route{.status = 201, .head_delay = 3s});
  host.set("/dribbled", Route{.status = 201, .body = big_body(100), .piece = 10, .piece_delay = 200ms});
  auto bounded = http::Client::create({.reply_deadline = 1s, .max_body = 1000});
  ASSERT_TRUE(bounded);
  struct Case {
    std::string target, result;
  };
  const Case cases[] = {
      {"/endless", "response body larger than the cap of 1000 bytes for url (" + host.url("/endless") + ")"},
      {"/late", "error sending request for url (" + host.url("/late") + ")"},
      {"/dribbled", "operation timed out for url (" + host.url("/dribbled") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = bounded->post(host.url(c.target), "application/zip", zip);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.result);
  }
}

TEST(HttpClient, RelativeUrlsStayOnTheVendorOriginAndCarryNoCredentials) {
  struct Case {
    std::string_view base, url, result;
  };
  const Case cases[] = {
      {"https://h.example", "/embervale/files/a.pex", "https://h.example/embervale/files/a.pex"},
      {"https://h.example", "http://other.example/x", "http://other.example/x"},
      {"https://h.example", "", "https://h.example/"},
      {"https://h.example", "/a/../b?q=1", "https://h.example/b?q=1"},
      // Texts that begin with "http" but are no http or https URL: libcurl would guess a scheme.
      {"https://h.example", "httpx-not-a-url", "download url is not an http or https URL: httpx-not-a-url"},
      {"http://127.0.0.1:8000", "httpuser:pw@127.0.0.1:9000/x.zip",
       "download url is not an http or https URL: httpuser:pw@127.0.0.1:9000/x.zip"},
      // What is fetched is the parser's reading.
      {"http://127.0.0.1:8000", "http:/127.0.0.1:9000/x.zip", "http://127.0.0.1:9000/x.zip"},
      {"https://h.example", "files/x", "download url leaves the vendor host: https://h.examplefiles/x"},
      {"https://h.example", ".evil.net/x",
       "download url leaves the vendor host: https://h.example.evil.net/x"},
      {"https://h.example", "HTTP://other.example/x",
       "download url leaves the vendor host: https://h.exampleHTTP://other.example/x"},
      // Same host, another port.
      {"http://127.0.0.1:800", "1/x.zip", "download url leaves the vendor host: http://127.0.0.1:8001/x.zip"},
      {"https://h.example", ":8443/x", "download url leaves the vendor host: https://h.example:8443/x"},
      // The base's host and port become user and password of another authority.
      {"http://127.0.0.1:8000", "@127.0.0.1:9000/x.zip",
       "download url carries user information: http://127.0.0.1:8000@127.0.0.1:9000/x.zip"},
      {"http://127.0.0.1:8000", "@127.0.0.1:8000/x.zip",
       "download url carries user information: http://127.0.0.1:8000@127.0.0.1:8000/x.zip"},
      {"https://h.example", "https://user:secret@h.example/x",
       "download url carries user information: https://user:secret@h.example/x"},
      {"https://h.example", "http://user@other.example/x",
       "download url carries user information: http://user@other.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::join_url(c.base, c.url),
              std::string(c.url.starts_with("http") ? c.url : std::string(c.base) + std::string(c.url)));
    auto r = http::resolve_url(c.base, c.url);
    EXPECT_EQ(r ? *r : r.error().display(), c.result);
  }
}

TEST(HttpClient, DocumentsEndByTheirDeadlineAndBodiesByTheirCap) {
  VendorHost host;
  // Declares a million bytes and trickles one every 0.8 s: the speed rule alone never ends it.
  host.set("/trickle", Route{.body = big_body(1'000'000), .piece = 1, .piece_delay = 800ms});
  host.set("/endless", Route{.body = big_body(64 * 1024), .endless = true});
  host.set("/declared", Route{.body = big_body(3000)});

  EXPECT_EQ(fetch_name(host.url("/trickle"), {.total_timeout = 2s}),
            "operation timed out for url (" + host.url("/trickle") + ")");

  // Collected bodies and streamed ones: a declared length past the cap is refused before the
  // body, an undeclared one as it crosses the cap, and nothing past the cap is held or written.
  for (const char* target : {"/endless", "/declared"}) {
    SCOPED_TRACE(target);
    const std::string url = host.url(target);
    const std::string refused = "response body larger than the cap of 2000 bytes for url (" + url + ")";
    auto client = http::Client::create({.max_body = 2000});
    ASSERT_TRUE(client);
    auto text = client->get_text(url);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), refused);
    RecordingSink sink;
    EXPECT_EQ(download_text(url, sink, {.max_body = 2000}), "http: " + refused);
    EXPECT_LE(sink.body.size(), 2000u);
  }
  RecordingSink whole;
  EXPECT_EQ(download_text(host.url("/declared"), whole, {.max_body = 3000}), "ok");
  EXPECT_EQ(whole.body.size(), 3000u);
}

// The rule looks at what arrived in the last window, so bursts well above the rate in between do
// not keep a transfer going (libcurl's own speed limit averages over a few seconds, which each
// burst resets); the real window is 30 s, here 2 s.
TEST(HttpClient, DownloadsBelowTheMinimumRateEndHoweverTheirBytesCome) {
  VendorHost host;
  // 1 KiB at once every 500 ms: never 8 KiB within 2 s.
  host.set("/bursts", Route{.body = big_body(100'000), .piece = 1024, .piece_delay = 500ms});
  // 40 KB/s: well above 8 KiB in any 2 s.
  host.set("/steady", Route{.body = big_body(60'000), .piece = 4000, .piece_delay = 100ms});
  const http::Options rule{.min_rate = {.bytes = 8 * 1024, .window = 2s}};
  const std::string timed_out = "http: operation timed out for url (" + host.url("/bursts") + ")";

  RecordingSink sink;
  EXPECT_EQ(download_text(host.url("/bursts"), sink, rule), timed_out);
  EXPECT_GT(sink.body.size(), 0u);
  EXPECT_LT(sink.body.size(), 100'000u);
  RecordingSink steady;
  EXPECT_EQ(download_text(host.url("/steady"), steady, rule), "ok");
  EXPECT_EQ(steady.body, big_body(60'000));

  // The parallel downloads follow the same rule.
  std::vector<RecordingSink> sinks(2);
  const std::string urls[] = {host.url("/steady"), host.url("/bursts")};
  std::vector<std::size_t> completed;
  auto all = http::download_all(
      rule, 2, 2,
      [&](std::size_t i) -> Result<http::Job> {
        return http::Job{urls[i], &sinks[i]};
      },
      [&](std::size_t i) -> Result<void> {
        completed.push_back(i);
        return {};
      });
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(), timed_out);
  EXPECT_EQ(completed, std::vector<std::size_t>{0});
}

TEST(HttpClient, DownloadAllRunsAFewAtOnceAndStopsAtTheFirstFailure) {
  VendorHost host;
  for (int i = 0; i < 8; ++i) {
    host.set("/f/" + std::to_string(i), Route{.body = big_body(1000 + i), .piece = 300, .piece_delay = 5ms});
  }
  host.set("/held", Route{.body = big_body(5000), .send_only = 10, .hold = true});

  struct Run {
    std::vector<std::string> urls;
    std::vector<RecordingSink> sinks = std::vector<RecordingSink>(urls.size());
    std::vector<std::size_t> started = {}, completed = {};
    std::size_t most_running = 0;
    std::optional<std::size_t> fail_done_of = std::nullopt;

    std::string go(std::size_t parallel) {
      auto r = http::download_all(
          {}, urls.size(), parallel,
          [&](std::size_t i) -> Result<http::Job> {
            started.push_back(i);
            most_running = std::max(most_running, started.size() - completed.size());
            return http::Job{urls[i], &sinks[i]};
          },
          [&](std::size_t i) -> Result<void> {
            if (fail_done_of == i) return error::Other{"rejected " + std::to_string(i)};
            completed.push_back(i);
            return {};
          });
      return r ? "ok" : r.error().display();
    }
  };

  std::vector<std::string> urls;
  for (int i = 0; i < 8; ++i) urls.push_back(host.url("/f/" + std::to_string(i)));
  Run all{.urls = urls};
  ASSERT_EQ(all.go(3), "ok");
  EXPECT_EQ(all.started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(all.completed.size(), 8u);
  EXPECT_EQ(all.most_running, 3u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(all.sinks[i].body, big_body(1000 + i));

  // A failing transfer or a refused completion ends the held transfers at once.
  Run failing{.urls = {host.url("/held"), host.url("/missing"), host.url("/held"), host.url("/f/0")}};
  EXPECT_EQ(failing.go(3),
            "http: HTTP status client error (404 Not Found) for url (" + host.url("/missing") + ")");
  EXPECT_EQ(failing.started, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(failing.completed.empty());

  Run refused{.urls = {host.url("/f/1"), host.url("/held")}, .fail_done_of = 0};
  EXPECT_EQ(refused.go(6), "rejected 0");
}

TEST(HttpClient, TestBuildsTakeTheVendorBaseFromTheEnvironment) {
  const std::string compiled = http::vendor_base_url();
  {
    app_lib::testing::ScopedEnv env("EMBERVALE_TEST_VENDOR_BASE_URL", "http://127.0.0.1:1");
    EXPECT_EQ(http::vendor_base_url(), "http://127.0.0.1:1");
  }
  EXPECT_EQ(http::vendor_base_url(), compiled);
}
