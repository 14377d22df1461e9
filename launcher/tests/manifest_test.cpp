/*
 * Checks how the client manifest, the update plan and the news feed are read from JSON and written
 * back, and how the manifest and news are fetched from a loopback vendor host. Each reading test
 * parses text and runs the reader. It then compares either the rewritten JSON or the error, which
 * carries its field path, line and column. The readers accept both an object form and a positional
 * array form, reject duplicate keys, nulls, wrong types and wrong lengths, and drop unknown keys.
 * The fetch tests cover status codes, bodies that fail to decode, an unreachable host, a deadline,
 * a size cap and a 200-item limit on news.
 */
#include "src/manifest.h"
#include "src/updater.h"

#include "vendor_host.h"

#include <gtest/gtest.h>

namespace json = common::json;
using namespace app_lib;

namespace {

// Folds the three outcomes into one string so a table can compare them: a syntax error, a read
// error with its path, or the written JSON.
std::string read_then_write(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "syntax: " + v.error().describe();
  auto m = manifest::read_manifest(*v);
  if (!m) return "error: " + m.error().describe_with_path();
  return json::dump(manifest::to_json(*m));
}

}  // namespace

TEST(ClientManifest, ReadingRules) {
  struct Case {
    std::string_view text, result;
  };
  // In the array form the fields come in declaration order, six for the manifest. The twenty-digit
  // size shows an integer of that width surviving the round trip unchanged.
  const Case cases[] = {
      // Absent lists read as empty and are written out; unknown keys are dropped; key order is
      // the field order whatever the input's.
      {R"({"server_port":25565,"x":{"y":[1]},"client_version":"1.2","released_at":"2025-01-01","server_ip":"1.2.3.4"})",
       R"({"client_version":"1.2","released_at":"2025-01-01","server_ip":"1.2.3.4","server_port":25565,"files":[],"managed_prefixes":[]})"},
      {R"(["1.2","d","i",1,[{"path":"Data/a b.pex","sha256":"AB","size":18446744073709551615,"url":"http://x/a"}],["Data/Scripts"]])",
       R"({"client_version":"1.2","released_at":"d","server_ip":"i","server_port":1,"files":[{"path":"Data/a b.pex","sha256":"AB","size":18446744073709551615,"url":"http://x/a"}],"managed_prefixes":["Data/Scripts"]})"},
      {R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"files":null})",
       "error: files: invalid type: null, expected a sequence at line 1 column 84"},
      {R"({"client_version":"1","client_version":"2","released_at":"d","server_ip":"i","server_port":1})",
       "error: duplicate field `client_version` at line 1 column 42"},
      {R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":25565.0})",
       "error: server_port: invalid type: floating point `25565.0`, expected u16 at line 1 column 77"},
      {R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"files":[{"path":"a","sha256":"b","size":1}]})",
       "error: files[0]: missing field `url` at line 1 column 115"},
      {R"(["1","d","i"])",
       "error: invalid length 3, expected struct ClientManifest with 6 elements at line 1 column 13"},
  };
  for (const auto& c : cases) {
    // The table has no names, so the input text labels any failure.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_then_write(c.text), c.result);
  }
}

// Comparing the output with the exact input text shows that the plan writer emits keys in the
// given order and numbers in the given form.
TEST(UpdatePlan, WritesWhatItReads) {
  constexpr std::string_view text =
      R"({"manifest":{"client_version":"1","released_at":"d","server_ip":"i","server_port":1,)"
      R"("files":[{"path":"a","sha256":"b","size":2,"url":"/u"}],"managed_prefixes":[]},)"
      R"("to_download":[{"path":"a","sha256":"b","size":2,"url":"/u"}],"up_to_date":0,"total_bytes":2})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  auto plan = updater::read_plan(*v);
  ASSERT_TRUE(plan) << plan.error().describe_with_path();
  EXPECT_EQ(json::dump(updater::to_json(*plan)), text);
}

namespace {

// Unlike read_then_write, any parse failure here reads only as "syntax", so trailing text and an
// HTML page share one expected result.
std::string read_news(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "syntax";
  auto feed = manifest::read_news_feed(*v);
  if (!feed) return "error: " + feed.error().describe_with_path();
  return json::dump(manifest::to_json(*feed));
}

}  // namespace

TEST(NewsFeed, ReadingRules) {
  struct Case {
    std::string_view name, text, result;
  };
  // Items may be objects or four-element arrays in id, date, title, body order, mixed within one
  // list. Both three and five elements are rejected.
  const Case cases[] = {
      {"empty document", "{}", R"({"items":[]})"},
      {"other top-level keys dropped", R"({"items":[],"version":3,"items_url":"x"})", R"({"items":[]})"},
      {"extra item keys dropped, key order fixed",
       R"({"items":[{"unread":true,"body":"b","url":"https://x","title":"t","date":"d","id":"1"}]})",
       R"({"items":[{"id":"1","date":"d","title":"t","body":"b"}]})"},
      {"order and repeated ids kept",
       R"({"items":[["2","d","b","x"],{"id":"1","date":"d","title":"a","body":"y"},["2","d","c","z"]]})",
       R"({"items":[{"id":"2","date":"d","title":"b","body":"x"},{"id":"1","date":"d","title":"a","body":"y"},{"id":"2","date":"d","title":"c","body":"z"}]})"},
      {"array form of the document", R"([[["1","d","t","b"]]])",
       R"({"items":[{"id":"1","date":"d","title":"t","body":"b"}]})"},
      {"UTF-8 kept, not escaped", R"({"items":[["1","9 de mayo","Actualización ñ","¿Listo?"]]})",
       R"({"items":[{"id":"1","date":"9 de mayo","title":"Actualización ñ","body":"¿Listo?"}]})"},
      {"null items", R"({"items":null})",
       "error: items: invalid type: null, expected a sequence at line 1 column 13"},
      {"numeric id", R"({"items":[{"id":1,"date":"d","title":"t","body":"b"}]})",
       "error: items[0].id: invalid type: integer `1`, expected a string at line 1 column 17"},
      {"missing body", R"({"items":[{"id":"1","date":"d","title":"t"}]})",
       "error: items[0]: missing field `body` at line 1 column 43"},
      {"duplicate key", R"({"items":[],"items":[]})", "error: duplicate field `items` at line 1 column 22"},
      {"short item array", R"({"items":[["1","d","t"]]})",
       "error: items[0]: invalid length 3, expected struct NewsItem with 4 elements at line 1 column 23"},
      {"long item array", R"({"items":[["1","d","t","b","x"]]})",
       "error: items[0]: invalid length 5, expected struct NewsItem with 4 elements at line 1 column 31"},
      {"trailing text", R"({"items":[]} x)", "syntax"},
      {"HTML page", "<html>404</html>", "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_news(c.text), c.result);
  }
}

using app_lib::testing::Route;

// One host serves every case in turn on the same path. set replaces the route before each fetch,
// and the final hit count shows exactly one request per case, with no retries.
TEST(NewsFeed, FetchesFromTheVendorHost) {
  app_lib::testing::VendorHost host;
  const std::string feed =
      R"({"items":[{"id":"1","date":"9 de mayo","title":"Actualización del cliente","body":"¿Listo? Sí.","url":"x"}]})";
  const std::string written =
      R"({"items":[{"id":"1","date":"9 de mayo","title":"Actualización del cliente","body":"¿Listo? Sí."}]})";
  struct Case {
    std::string_view name;
    Route route;
    std::string result;
  };
  // A 500 with a valid body still yields the feed, so the result depends on the body, not the
  // status. Every body that fails to decode gives the same short text, whatever the status.
  const Case cases[] = {
      {"200 with a feed, accents byte for byte", Route::json(feed), written},
      {"500 with a valid feed", Route::json(feed, 500), written},
      {"404 HTML page", Route{.status = 404, .body = "<html><body>Not Found</body></html>"},
       "error decoding response body"},
      {"empty body", Route{.body = ""}, "error decoding response body"},
      {"null items", Route::json(R"({"items":null})"), "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.set("/embervale/news.json", c.route);
    auto news = manifest::fetch_news(host.base_url());
    // On failure only error().text() is compared.
    EXPECT_EQ(news ? json::dump(manifest::to_json(*news)) : news.error().text(), c.result);
  }
  EXPECT_EQ(host.hits("/embervale/news.json"), std::size(cases));
}

TEST(NewsFeed, NamesTheUrlWhenTheHostIsUnreachable) {
  // closed_port gives a port with nothing listening, so the connection fails and the error names
  // the full news URL built from the base.
  const std::string base = "http://127.0.0.1:" + std::to_string(app_lib::testing::closed_port());
  auto news = manifest::fetch_news(base);
  ASSERT_FALSE(news);
  EXPECT_EQ(news.error().text(), "error sending request for url (" + base + "/embervale/news.json)");
}

TEST(PublishedDocuments, EndByTheDeadlineAndTheCapAndShowTwoHundredItems) {
  using app_lib::testing::Route;
  using namespace std::chrono_literals;
  app_lib::testing::VendorHost host;
  // Declares a million bytes and sends one every 0.8 s.
  std::string trickle = R"({"client_version":")" + std::string(1'000'000, '1');
  // One byte every 0.8 s can never finish a million-byte body, so only the fetch's own deadline
  // can end this read.
  host.set("/embervale/manifest.json", Route{.body = trickle, .piece = 1, .piece_delay = 800ms});
  // The endless route keeps sending past the body, so only the 2 MiB cap stops this read.
  host.set("/embervale/news.json",
           Route{.body = R"({"items":[)" + std::string(64 * 1024, ' '), .endless = true});
  const std::string manifest_url = host.url("/embervale/manifest.json");
  const std::string news_url = host.url("/embervale/news.json");

  // The timeout error names the manifest URL, and the cap error below names the news URL, so each
  // failure points at its own document.
  auto m = manifest::fetch_manifest(host.base_url());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "operation timed out for url (" + manifest_url + ")");
  auto endless = manifest::fetch_news(host.base_url());
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), "response body larger than the cap of 2 MiB for url (" + news_url + ")");

  std::string items;
  // Builds 250 array-form items, n0 through n249, which is more than the limit.
  for (int i = 0; i < 250; ++i)
    items += std::string(i ? "," : "") + R"(["n)" + std::to_string(i) + R"(","d","t","b"])";
  host.set("/embervale/news.json", Route::json(R"({"items":[)" + items + "]}"));
  auto feed = manifest::fetch_news(host.base_url());
  ASSERT_TRUE(feed) << feed.error().text();
  // Only the first 200 are kept, in feed order, so the last one is n199 rather than n249.
  ASSERT_EQ(feed->items.size(), 200u);
  EXPECT_EQ(feed->items.front().id, "n0");
  EXPECT_EQ(feed->items.back().id, "n199");
}
