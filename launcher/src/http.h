// The launcher's one HTTP client, on libcurl: published JSON documents, streamed file downloads
// and POSTs, with the error texts of error::HttpError. Every handle speaks only http and https
// (redirects included), follows up to 10 redirects, sends no header of its own and never asks
// for a compressed body, so the bytes received are the bytes served.
#pragma once

#include "src/error.h"

#include "common/strict_json.h"
#include "platform/os_error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::http {

using error::HttpError;
using error::HttpResult;

// libcurl's process-wide set-up. Start-up calls it before any thread; later calls do nothing.
void global_init();

// The vendor web host, no trailing slash. Test builds take EMBERVALE_TEST_VENDOR_BASE_URL when it
// is set; other builds read nothing at run time.
[[nodiscard]] std::string vendor_base_url();

// A manifest `url`: unchanged when it begins with "http" (case-sensitive), else `base` + `url`
// with no separator.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view url);

// join_url, refused (Other) when a relative `url` makes the address name another host than
// `base`, as "files/x" or "@evil/x" would.
[[nodiscard]] Result<std::string> resolve_url(std::string_view base, std::string_view url);

struct Options {
  std::chrono::seconds connect_timeout{30};
  // A transfer below 1 byte/s for this long is aborted.
  std::chrono::seconds stall_time{60};
  // The whole exchange; none by default, so large files on slow lines finish.
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  // Speaks https alone, redirects included (for what is run once downloaded).
  bool https_only = false;
};

// Receives a download's body. open() runs once, after a status below 400 arrived and before the
// first byte (also for an empty body); write() gets every chunk in order.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual platform::Result<void> open() = 0;
  [[nodiscard]] virtual platform::Result<void> write(std::span<const char> chunk) = 0;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

// One libcurl handle, reused (with its connections) by every request made through it. Not
// thread-safe: one thread at a time.
class Client {
 public:
  [[nodiscard]] static HttpResult<Client> create(const Options& options = {});

  // GET, the whole body whatever the status.
  [[nodiscard]] HttpResult<std::string> get_text(const std::string& url);

  // GET: the final status and the whole body.
  [[nodiscard]] HttpResult<Response> get(const std::string& url);

  // GET streamed into `sink`. A status from 400 to 599 is a Status error and `sink` is never
  // opened; a sink failure ends the transfer and comes back as Io.
  [[nodiscard]] Result<void> download(const std::string& url, Sink& sink);

  // POST of `body` with one Content-Type header; the status and the whole body of the reply.
  [[nodiscard]] HttpResult<Response> post(const std::string& url, std::string_view content_type,
                                          std::string_view body);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  struct Handle;

 private:
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> m_handle;
};

// A published JSON document: a fresh client, GET, the whole body whatever the status, then
// `read` over the parsed text. Any reading failure is HttpError::decode().
template <class F>
auto fetch_json(const std::string& url, F read, const Options& options = {})
    -> HttpResult<typename decltype(read(std::declval<const common::json::Value&>()))::value_type> {
  auto client = Client::create(options);
  if (!client) return client.error();
  auto body = client->get_text(url);
  if (!body) return body.error();
  auto value = common::json::parse(*body);
  if (!value) return HttpError::decode();
  auto record = read(*value);
  if (!record) return HttpError::decode();
  return std::move(*record);
}

}  // namespace app_lib::http
