// A vendor web host on loopback for tests and benchmarks: serves a table of routes (files, JSON,
// redirects) on 127.0.0.1 with a free port, scripts the failures a real host or network can
// show (a late head, an error status, a body cut short, held open, dribbled or endless, a dropped
// connection, a round trip's latency) and records every request it read.
//
//   VendorHost host;
//   host.set("/embervale/manifest.json", Route::json(text));
//   host.set("/files/a", Route{.body = "...", .send_only = 10});   // Content-Length > bytes sent
//   fetch(host.url("/embervale/manifest.json"));
//   EXPECT_EQ(host.hits("/files/a"), 1);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What one target answers. Unknown targets answer 404 with a short text body.
struct Route {
  int status = 200;
  std::string body = {};
  // When set, the body is this file's content, read in pieces as it is sent (for large bodies).
  std::optional<std::filesystem::path> file = std::nullopt;
  Headers headers = {};  // extra headers, e.g. {"Location", "/next"}

  // Waits this long after reading the request before anything is sent.
  std::chrono::milliseconds head_delay{0};
  // Sends the body in pieces of `piece` bytes with `piece_delay` before each (0: one piece).
  std::size_t piece = 0;
  std::chrono::milliseconds piece_delay{0};
  // Announces the full Content-Length but sends only this many body bytes, then closes the
  // connection, or with `hold` keeps it open and silent until the client gives up.
  std::optional<std::uint64_t> send_only = std::nullopt;
  bool hold = false;
  // Closes the connection after reading the request, without a byte of reply.
  bool drop = false;
  // Announces no length and sends `body` over and over until the client goes: a body that
  // never ends.
  bool endless = false;
  // Announces this Content-Length in place of the body's own; when it differs, the connection
  // closes after the body (or, with `hold`, stays open and silent).
  std::optional<std::uint64_t> content_length = std::nullopt;

  [[nodiscard]] static Route json(std::string text, int status = 200);
  [[nodiscard]] static Route redirect(std::string location, int status = 302);
};

// One request as the host read it.
struct Request {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  // The header's value (first match, case-insensitive name), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class VendorHost {
 public:
  // Listens on 127.0.0.1 at a free port and serves on threads of its own (keep-alive,
  // one thread per connection). Every reply waits `latency` first, as a distant host's would.
  explicit VendorHost(std::chrono::milliseconds latency = std::chrono::milliseconds(0));
  VendorHost(const VendorHost&) = delete;
  VendorHost& operator=(const VendorHost&) = delete;
  // Closes every connection, also ones that are held or sleeping, and joins the threads.
  ~VendorHost();

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>", no trailing slash.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string url(std::string_view target) const { return base_url() + std::string(target); }

  // Adds or replaces the route of `target` (path and query as the request line names it).
  // Thread-safe; takes effect for the next request.
  void set(std::string target, Route route);
  void remove(const std::string& target);

  // Every request read so far, in arrival order.
  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] std::size_t hits(std::string_view target) const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// A loopback port on which nothing listens (bound, then released).
[[nodiscard]] std::uint16_t closed_port();

}  // namespace app_lib::testing
