// The pace watch over simulated transfers (the real transfers are tested through the launcher's
// and the shell's clients), and the URL reading that both check and fetch rely on.
#include "common/curl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace {

using namespace std::chrono_literals;
using common::curl::Pace;
using Clock = Pace::Clock;
using Milliseconds = std::chrono::milliseconds;

constexpr std::uint64_t kib = 1024;

using Count = std::function<std::uint64_t(Milliseconds)>;

// When the watch ends a transfer that has received and sent what `received` and `sent` say at
// each moment, observed every 250 ms for 150 s; nullopt when it never does.
std::optional<Milliseconds> ended_at(
    const common::curl::Options& options, const Count& received,
    const Count& sent = [](Milliseconds) { return 0; }, std::uint64_t request_body_bytes = 0) {
  Pace pace(options, request_body_bytes);
  const Clock::time_point start = Clock::now();
  for (Milliseconds t = 0ms; t <= 150s; t += 250ms) {
    if (!pace.observe(received(t), sent(t), start + t)) {
      EXPECT_TRUE(pace.ended());
      EXPECT_FALSE(pace.observe(received(t), sent(t), start + t + 1s)) << "an ended transfer stays ended";
      return t;
    }
  }
  EXPECT_FALSE(pace.ended());
  return std::nullopt;
}

// `bytes` every `every`, the first after one period (a host that waits before each piece).
Count bursts(std::uint64_t bytes, Milliseconds every) {
  return [=](Milliseconds t) { return bytes * static_cast<std::uint64_t>(t / every); };
}

TEST(Pace, EndsATransferThatMovedTooLittleInTheLastWindowHoweverItsBytesCame) {
  struct Case {
    std::string_view name;
    Count received;
    std::optional<Milliseconds> earliest, latest;  // nullopt: never ends
  };
  const Case cases[] = {
      {"silent from the start", [](Milliseconds) { return 0; }, 30s, 31s},
      {"8 KiB every 20 s", bursts(8 * kib, 20s), 30s, 31s},
      {"a large burst, then silence", [](Milliseconds t) { return t >= 2s ? 1024 * kib : 0; }, 32s, 33s},
      {"1 KiB every second, just below", [](Milliseconds t) { return t / 1s * 1000; }, 30s, 31s},
      {"2 KiB every second", bursts(2 * kib, 1s), std::nullopt, std::nullopt},
      {"40 KiB every 25 s", bursts(40 * kib, 25s), std::nullopt, std::nullopt},
      {"a stall after a minute of good pace",
       [](Milliseconds t) { return std::min(t, Milliseconds(60s)) / 1s * 4 * kib; }, 82s, 84s},
      // Each request of a redirect chain counts from zero: the new count is no stall.
      {"a redirect after 20 s", [](Milliseconds t) { return t < 20s ? 200 * kib : t / 1s * 2 * kib; },
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = ended_at({}, c.received);
    if (!c.earliest) {
      EXPECT_FALSE(at) << at->count() << " ms";
      continue;
    }
    ASSERT_TRUE(at);
    EXPECT_GE(*at, *c.earliest);
    EXPECT_LE(*at, *c.latest);
  }
}

TEST(Pace, TheWindowAndTheReplyDeadlineAreParameters) {
  Pace pace({.min_rate = {.bytes = 100, .window = 2s}});
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(pace.observe(0, 0, start));
  EXPECT_TRUE(pace.observe(60, 39, start + 1900ms));
  EXPECT_FALSE(pace.observe(60, 39, start + 2s));
  EXPECT_EQ(pace.ended(), "fewer than 100 bytes in 2000 ms");

  // The reply deadline counts from the end of the request's body, however long connecting (20 s
  // here) and sending took, or from the start without a body. Bytes sent count for the rate.
  const std::uint64_t body = 80 * 64 * kib;
  const Count upload = [&](Milliseconds t) {
    return t < 20s ? 0 : std::min<std::uint64_t>(body, (t - 20s) / 1s * 64 * kib);  // done at 100 s
  };
  const Count nothing = [](Milliseconds) { return 0; };
  EXPECT_EQ(ended_at({.reply_deadline = 10s}, nothing, upload, body), std::optional<Milliseconds>(110250ms));
  EXPECT_EQ(ended_at({}, nothing, upload, body), std::optional<Milliseconds>(130s));
  EXPECT_EQ(ended_at({.reply_deadline = 10s}, bursts(64 * kib, 1s)), std::optional<Milliseconds>(10250ms));
}

TEST(HttpUrl, OnlyAbsoluteHttpAndHttpsUrlsAreReadAndNoSchemeIsGuessed) {
  struct Case {
    std::string text;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/x.zip", "http://127.0.0.1:8000/x.zip"},
      {"HTTPS://Host.example/a/../b", "https://Host.example/b"},
      {"https://h.example", "https://h.example/"},
      {"httpuser:pw@127.0.0.1:8000/x.zip", std::nullopt},
      {"127.0.0.1:8000/x.zip", std::nullopt},
      {"httpx-not-a-url", std::nullopt},
      {"ftp://127.0.0.1/x", std::nullopt},
      {"file:///etc/hostname", std::nullopt},
      {"http://host with space/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = common::curl::parse_http_url(c.text);
    EXPECT_EQ(url ? common::curl::part_of(url.get(), CURLUPART_URL) : std::nullopt, c.read);
  }
}

}  // namespace
