// A loopback HTTP or HTTPS server for updater tests: fixed answers per path, served one
// connection at a time on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell_test {

struct Answer {
  unsigned status = 200;
  std::string body;
  bool chunked = false;  // no Content-Length: the body goes as one chunk
  std::optional<std::string> location;
  std::chrono::milliseconds delay{0};  // before the answer, with the connection silent
};

struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class VendorServer {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key.
  explicit VendorServer(std::optional<TlsFiles> tls = std::nullopt);
  VendorServer(const VendorServer&) = delete;
  VendorServer& operator=(const VendorServer&) = delete;
  ~VendorServer();

  // "http://127.0.0.1:<port>" or "https://...".
  [[nodiscard]] std::string origin() const;
  void set(const std::string& path, Answer answer);
  // The paths requested so far, in order.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// A self-signed certificate for 127.0.0.1, made with the openssl command in `folder`.
[[nodiscard]] TlsFiles make_certificate(const std::filesystem::path& folder);

}  // namespace shell_test
