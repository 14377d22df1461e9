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
  platform::Result<void> open() override {
    ++opens;
    if (fail_open) return platform::OsError(EISDIR);
    return {};
  }
  platform::Result<void> write(std::span<const char> chunk) override {
    if (fail_write_at && writes == *fail_write_at) return platform::OsError(ENOSPC);
    ++writes;
    body.append(chunk.data(), chunk.size());
    return {};
  }
  int opens = 0;
  int writes = 0;
  std::string body;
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
  auto r = http::fetch_json(url, read_name, options);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch_name(c.url), c.result);
  }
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
  };
  const Case cases[] = {
      {"/file", "ok", 1, body},
      {"/dribble", "ok", 1, "abcdefghij"},
      {"/empty", "ok", 1, ""},
      {"/moved", "ok", 1, body},
      {"/missing", "http: HTTP status client error (404 Not Found) for url (" + host.url("/missing") + ")", 0,
       ""},
      {"/unavailable",
       "http: HTTP status server error (503 Service Unavailable) for url (" + host.url("/unavailable") + ")",
       0, ""},
      {"/cut", "http: error reading response body for url (" + host.url("/cut") + ")", 1,
       body.substr(0, 1000)},
      {"/to-file-scheme", "http: error sending request for url (" + host.url("/to-file-scheme") + ")", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingSink sink;
    EXPECT_EQ(download_text(host.url(c.target), sink), c.result);
    EXPECT_EQ(sink.opens, c.opens);
    EXPECT_EQ(sink.body, c.body);
  }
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
  // One byte, so that curl's five-second speed average falls below 1 byte/s at once.
  host.set("/held", Route{.body = big_body(5000), .send_only = 1, .hold = true});
  host.set("/late", Route{.body = "x", .head_delay = 5s});

  RecordingSink held;
  EXPECT_EQ(download_text(host.url("/held"), held, {.stall_time = 1s}),
            "http: operation timed out for url (" + host.url("/held") + ")");
  EXPECT_EQ(held.body.size(), 1u);

  // A total time-out before the head reads as a request that could not be sent.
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
}

TEST(HttpClient, RelativeUrlsStayOnTheVendorHost) {
  struct Case {
    std::string_view url, result;
  };
  const Case cases[] = {
      {"/embervale/files/a.pex", "https://h.example/embervale/files/a.pex"},
      {"http://other.example/x", "http://other.example/x"},
      {"httpx-not-a-url", "httpx-not-a-url"},
      {"", "https://h.example"},
      {"files/x", "download url leaves the vendor host: https://h.examplefiles/x"},
      {".evil.net/x", "download url leaves the vendor host: https://h.example.evil.net/x"},
      {"@127.0.0.1:8080/x", "download url leaves the vendor host: https://h.example@127.0.0.1:8080/x"},
      {"HTTP://other.example/x",
       "download url leaves the vendor host: https://h.exampleHTTP://other.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::join_url("https://h.example", c.url),
              std::string(c.url.starts_with("http") ? c.url : "https://h.example" + std::string(c.url)));
    auto r = http::resolve_url("https://h.example", c.url);
    EXPECT_EQ(r ? *r : r.error().display(), c.result);
  }
}

TEST(HttpClient, TestBuildsTakeTheVendorBaseFromTheEnvironment) {
  const std::string compiled = http::vendor_base_url();
  {
    app_lib::testing::ScopedEnv env("EMBERVALE_TEST_VENDOR_BASE_URL", "http://127.0.0.1:1");
    EXPECT_EQ(http::vendor_base_url(), "http://127.0.0.1:1");
  }
  EXPECT_EQ(http::vendor_base_url(), compiled);
}
