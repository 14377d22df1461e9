// TLS of the voice connection: the certificate pin, the client configuration that checks it in
// place of chain verification, and the server name the handshake uses.
#pragma once

#include "error.h"

#include <boost/asio/ssl/context.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace embervale_mumble_bridge::mumble_client::tls {

using Sha256 = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits, either case. Usable at compile time for the built-in pin.
[[nodiscard]] constexpr std::optional<Sha256> parse_pin(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 64) return std::nullopt;
  Sha256 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// "[a3, 0, 1f, ...]": each byte in lower-case hexadecimal without leading zeros.
[[nodiscard]] std::string format_digest(const Sha256& digest);

// Accepts the server when the SHA-256 of its end-entity certificate's DER equals the pin; the
// name, dates and chain are not looked at, the handshake signature still is. One per
// connection; it keeps the reason of a refusal for the handshake's error.
class PinnedCertVerifier {
 public:
  explicit PinnedCertVerifier(const Sha256& expected) : m_expected(expected) {}

  // Checks the DER bytes of the end-entity certificate.
  [[nodiscard]] bool verify(std::span<const std::uint8_t> leaf_der);
  // "mumble server cert sha256 mismatch: got [..], expected [..]" after a refusal.
  [[nodiscard]] const std::optional<std::string>& mismatch() const { return m_mismatch; }
  [[nodiscard]] std::string debug() const;

 private:
  Sha256 m_expected;
  std::optional<std::string> m_mismatch;
};

// TLS 1.2 and 1.3, the verifier in place of chain verification, the signature schemes the
// bridge offers, no client certificate. `verifier` must outlive the context.
[[nodiscard]] Result<boost::asio::ssl::context> client_context(PinnedCertVerifier& verifier);

// How the handshake names the server: a DNS name is sent as SNI, an IP address literal is not.
struct ServerName {
  enum class Kind { Dns, Ip };
  Kind kind;
  std::string text;
};
// "invalid dns name {host}: {reason}" for a host that is neither.
[[nodiscard]] Result<ServerName> server_name(std::string_view host);

// Makes OpenSSL's defaults the process's, once; later calls find it done.
void init_process_defaults();

}  // namespace embervale_mumble_bridge::mumble_client::tls
