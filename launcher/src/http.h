// The launcher's one HTTP client, on the shared libcurl layer (common/curl.h): published JSON
// documents, streamed file downloads and POSTs, with the error texts of error::HttpError. Every
// handle speaks only http and https (redirects included), follows up to 10 redirects, ends a
// transfer below the minimum rate, sends no header of its own and never asks for a compressed
// body, so the bytes received are the bytes served.
#pragma once

#include "src/error.h"

#include "common/curl.h"
#include "common/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::http {

using error::HttpError;
using error::HttpResult;

// libcurl's process-wide set-up. Start-up calls it before any thread; later calls do nothing.
using common::curl::global_init;

// The vendor web host, no trailing slash. Test builds take EMBERVALE_TEST_VENDOR_BASE_URL when it
// is set; other builds read nothing at run time.
[[nodiscard]] std::string vendor_base_url();

// A manifest `url`: unchanged when it begins with "http" (case-sensitive), else `base` + `url`
// with no separator.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view url);

// join_url as libcurl's URL parser reads it, in the parser's form: the address every request
// for it fetches. Refused (Other) when a `url` that begins with "http" is no http or https URL
// (as "httpuser:pw@host/x" is), when the address carries user information, or when a relative
// `url` makes it name another scheme, host or port than `base` (as "files/x", "@evil/x" or
// ":8080/x" would).
[[nodiscard]] Result<std::string> resolve_url(std::string_view base, std::string_view url);

// Rate, deadlines, cap and protocols of a client. A body longer than `max_body` ends the transfer
// as HttpError::too_large, with nothing past the cap held or given to a sink; a transfer that
// breaks `min_rate` or a deadline ends as HttpError::timeout (or request, before any head).
using common::curl::Options;

// Receives a download's body. open() runs once, after a status below 400 arrived and before the
// first byte (also for an empty body), with the length the reply declares (nullopt when it
// declares none); write() gets every chunk in order. A failure of either ends the transfer and
// comes back as it is.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Result<void> open(std::optional<std::uint64_t> declared_length) = 0;
  [[nodiscard]] virtual Result<void> write(std::span<const char> chunk) = 0;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

// One libcurl handle, reused (with its connections) by every request made through it. A url that
// is no http or https URL is a Request error, with nothing sent. Not thread-safe: one thread at
// a time.
class Client {
 public:
  [[nodiscard]] static HttpResult<Client> create(const Options& options = {});

  // GET, the whole body whatever the status.
  [[nodiscard]] HttpResult<std::string> get_text(const std::string& url);

  // GET: the final status and the whole body.
  [[nodiscard]] HttpResult<Response> get(const std::string& url);

  // GET streamed into `sink`. A status from 400 to 599 is a Status error and `sink` is never
  // opened.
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

// Downloads `count` bodies on one libcurl multi handle driven by the calling thread, at most
// `parallel` at a time, started in index order. `start(i)` names job i's url and sink just before
// it starts; `done(i)` runs once job i's whole body reached its sink (completions come in the
// order they happen). Sinks and callbacks all run on the calling thread. The first failure of a
// transfer, a sink, `start` or `done` ends the others at once (their sinks get nothing more) and
// is returned; a transfer's errors are those of Client::download.
struct Job {
  std::string url;
  Sink* sink = nullptr;
};
[[nodiscard]] Result<void> download_all(const Options& options, std::size_t count, std::size_t parallel,
                                        const std::function<Result<Job>(std::size_t)>& start,
                                        const std::function<Result<void>(std::size_t)>& done);

// A published JSON document: a fresh client, GET with the document deadline (unless `options`
// names another) and a cap of `max_bytes`, the whole body whatever the status, then `read` over
// the parsed text. Any reading failure is HttpError::decode().
template <class F>
auto fetch_json(const std::string& url, F read, std::uint64_t max_bytes, Options options = {})
    -> HttpResult<typename decltype(read(std::declval<const common::json::Value&>()))::value_type> {
  if (!options.total_timeout) options.total_timeout = common::curl::document_deadline;
  options.max_body = max_bytes;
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
