// The libcurl layer below the launcher's HTTP client and its shell's updater: the process-wide
// set-up, one reading of every URL, the options every handle of ours has (http and https only,
// redirects included; certificates checked; no signals), the caps and deadlines of what we fetch,
// and the minimum rate that ends a transfer however its bytes come.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace common::curl {

// libcurl's process-wide set-up. Call it before a second thread can; later calls do nothing.
void global_init();

struct EasyFree {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct UrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// A published document (a manifest, a feed) arrives whole by then, whatever its pace.
inline constexpr std::chrono::seconds document_deadline{30};
// Caps far above what a real one reaches: a published document, a downloaded program or
// archive, and the reply to what we post.
inline constexpr std::uint64_t document_cap_bytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t package_cap_bytes = 512 * 1024 * 1024;
inline constexpr std::uint64_t reply_cap_bytes = 64 * 1024;

// A transfer ends once it moved fewer than `bytes` (received and sent) in the last `window`.
struct MinimumRate {
  std::uint64_t bytes = 30 * 1024;
  std::chrono::milliseconds window = std::chrono::seconds(30);
};

struct Options {
  std::chrono::seconds connect_timeout{30};
  MinimumRate min_rate = {};
  // The whole exchange; none by default, so that large files on slow lines finish.
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  // From the end of the request's body (the start, for a request without one) to the end of
  // the reply.
  std::optional<std::chrono::milliseconds> reply_deadline = std::nullopt;
  // A declared length past it is refused before the body; the caller counts the body itself.
  std::optional<std::uint64_t> max_body = std::nullopt;
  // Speaks https alone, redirects included.
  bool https_only = false;
  // Certificates are checked against this file instead of the system's store.
  std::optional<std::filesystem::path> ca_file = std::nullopt;
};

// The watch over one transfer's pace, fed by its progress callback: the minimum rate over a
// sliding window (a burst counts only while it is inside the window) and the reply deadline.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  // `request_body_bytes`: the length of the body the request sends (the reply deadline counts
  // from its end).
  explicit Pace(const Options& options, std::uint64_t request_body_bytes = 0)
      : m_rate(options.min_rate),
        m_reply_deadline(options.reply_deadline),
        m_request_body_bytes(request_body_bytes) {}

  // Takes the bytes received and sent so far. False, with ended() set, once the minimum rate or
  // the reply deadline is broken; the first call starts the clocks.
  [[nodiscard]] bool observe(std::uint64_t received, std::uint64_t sent, Clock::time_point now);

  // Why observe() ended the transfer, as a reason ("fewer than 30720 bytes in 30000 ms").
  [[nodiscard]] const std::optional<std::string>& ended() const { return m_ended; }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t moved;
  };

  MinimumRate m_rate;
  std::optional<std::chrono::milliseconds> m_reply_deadline;
  std::uint64_t m_request_body_bytes;
  std::optional<Clock::time_point> m_sent_at;
  std::deque<Sample> m_samples;  // oldest first, a thirtieth of the window apart at least
  std::optional<std::string> m_ended;
};

// Bytes of a body counted against a cap.
struct Budget {
  std::optional<std::uint64_t> cap;
  std::uint64_t received = 0;
  bool exceeded = false;

  // Counts `bytes` unless they would pass the cap, which sets `exceeded`.
  [[nodiscard]] bool take(std::size_t bytes) {
    if (cap && bytes > *cap - received) {
      exceeded = true;
      return false;
    }
    received += bytes;
    return true;
  }
};

// `text` read by libcurl's URL parser as an absolute http or https URL (no scheme guessed), or
// nullptr.
[[nodiscard]] Url parse_http_url(const std::string& text);

// The length the reply on `h` declares (its Content-Length), or nullopt when it declares none.
[[nodiscard]] std::optional<std::uint64_t> declared_length(CURL* h);

// One part of a parsed URL (the port filled in from the scheme), or nullopt when it has none.
[[nodiscard]] std::optional<std::string> part_of(CURLU* url, CURLUPart part);

// Sets `h` up to fetch `url` as parse_http_url reads it, with `options` and the progress
// callback that feeds `pace` (which must outlive the transfer). False, with nothing set, when
// `url` is no http or https URL: no request may be made then. After the transfer, a code of
// CURLE_ABORTED_BY_CALLBACK with pace.ended() set is the pace's doing.
[[nodiscard]] bool prepare(CURL* h, const std::string& url, const Options& options, Pace& pace);

}  // namespace common::curl
