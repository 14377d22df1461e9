// The shared libcurl set-up: URL reading, handle options and the progress watch.
#include "common/curl.h"

#include "platform/known_folders.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

namespace common::curl {
namespace {

constexpr long max_redirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// libcurl tells the length of what it sends only once the request is made (zero while it
// connects), so the pace keeps the body's length itself.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& pace = *static_cast<Pace*>(user);
  const bool holds = pace.observe(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(sent),
                                  Pace::Clock::now());
  return holds ? 0 : 1;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Pace::observe(std::uint64_t received, std::uint64_t sent, Clock::time_point now) {
  if (m_ended) return false;
  if (sent >= m_request_body_bytes && !m_sent_at) m_sent_at = now;
  const std::uint64_t moved = received + sent;
  if (m_reply_deadline && m_sent_at && now - *m_sent_at > *m_reply_deadline) {
    m_ended = "no reply within " + std::to_string(m_reply_deadline->count()) + " ms";
    return false;
  }
  // Each request of a redirect chain counts its bytes from zero.
  if (!m_samples.empty() && moved < m_samples.back().moved) m_samples.clear();
  if (m_samples.empty()) {
    m_samples.push_back({now, moved});
    return true;
  }
  // The front stays the newest sample that is a whole window old: what moved since then is at
  // least what moved in the window, so the rule never ends a transfer early.
  while (m_samples.size() > 1 && now - m_samples[1].at >= m_rate.window) m_samples.pop_front();
  const Sample& oldest = m_samples.front();
  if (now - oldest.at >= m_rate.window && moved - oldest.moved < m_rate.bytes) {
    m_ended = "fewer than " + std::to_string(m_rate.bytes) + " bytes in " +
              std::to_string(m_rate.window.count()) + " ms";
    return false;
  }
  if (now - m_samples.back().at >= m_rate.window / 30) m_samples.push_back({now, moved});
  return true;
}

Url parse_http_url(const std::string& text) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  const auto scheme = part_of(u.get(), CURLUPART_SCHEME);
  if (!scheme || !(iequals(*scheme, "http") || iequals(*scheme, "https"))) return nullptr;
  return u;
}

std::optional<std::uint64_t> declared_length(CURL* h) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
  return out;
}

bool prepare(CURL* h, const std::string& url, const Options& options, Pace& pace) {
  const Url parsed = parse_http_url(url);
  const auto fetched = parsed ? part_of(parsed.get(), CURLUPART_URL) : std::nullopt;
  if (!fetched) return false;
  curl_easy_setopt(h, CURLOPT_URL, fetched->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, platform::known_folders::path_to_utf8(*options.ca_file).c_str());
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count() * 1000));
  if (options.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  }
  if (options.max_body) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options.max_body));
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &pace);
  return true;
}

}  // namespace common::curl
