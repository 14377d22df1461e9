// The pin check inside OpenSSL's verification callback, and server-name classification.
#include "mumble_client/tls.h"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace embervale_mumble_bridge::mumble_client::tls {
namespace {

namespace ssl = boost::asio::ssl;

// rsa_pkcs1_sha256/384/512, ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384,
// rsa_pss_rsae_sha256/384/512, ed25519.
constexpr const char* signature_schemes =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519";

// Digest of the certificate's DER bytes; empty when OpenSSL's digest call fails.
std::optional<Sha256> sha256(std::span<const std::uint8_t> bytes) {
  Sha256 digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  return digest;
}

// Replaces OpenSSL's whole chain verification: only the end-entity certificate is compared.
int verify_callback(X509_STORE_CTX* store, void* arg) {
  // `arg` is the verifier registered in `client_context`.
  auto* verifier = static_cast<PinnedCertVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  unsigned char* der = nullptr;
  // With `der` null, `i2d_X509` allocates the buffer itself, which is why it is freed with
  // `OPENSSL_free` afterwards.
  const int size = i2d_X509(leaf, &der);
  if (size <= 0) return 0;
  const bool ok = verifier->verify(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  // Records an error code on the store for the failed handshake; the readable reason stays in the
  // verifier's mismatch text.
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

std::optional<std::string_view> dns_name_fault(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return "empty name";
  if (name.size() > 253) return "name longer than 253 characters";
  bool all_numeric_last = true;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (label.empty()) return "empty label";
    if (label.size() > 63) return "label longer than 63 characters";
    if (label.front() == '-' || label.back() == '-') return "label starts or ends with a hyphen";
    all_numeric_last = true;
    for (const char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return "character outside letters, digits, '-' and '_'";
      if (!(c >= '0' && c <= '9')) all_numeric_last = false;
    }
  }
  if (all_numeric_last) return "numeric top-level label";
  return std::nullopt;
}

}  // namespace

// Lowercase hex per byte without zero padding: 0x0a prints as "a".
std::string format_digest(const Sha256& digest) {
  return fmt::format("[{:x}]", fmt::join(digest, ", "));
}

bool PinnedCertVerifier::verify(std::span<const std::uint8_t> leaf_der) {
  const auto got = sha256(leaf_der);
  if (got && *got == m_expected) return true;
  m_mismatch = fmt::format("mumble server cert sha256 mismatch: got {}, expected {}",
                           got ? format_digest(*got) : "(no digest)", format_digest(m_expected));
  return false;
}

std::string PinnedCertVerifier::debug() const {
  return fmt::format("PinnedCertVerifier {{ expected_sha256: {} }}", format_digest(m_expected));
}

// Allows TLS 1.2 to 1.3 with only the listed signature schemes; any setting OpenSSL refuses yields
// a Tls error.
Result<ssl::context> client_context(PinnedCertVerifier& verifier) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_sigalgs_list(native, signature_schemes) != 1) {
    return Error(ErrorKind::Tls, "tls configuration refused");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // The pin is checked in the handshake only; no later renegotiation may bring another certificate.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // The verifier is held by raw pointer, so it must outlive this context and every stream made
  // from it.
  SSL_CTX_set_cert_verify_callback(native, verify_callback, &verifier);
  return context;
}

Result<ServerName> server_name(std::string_view host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  // An address literal is returned in its normalized form, so "0::1" becomes "::1".
  if (!ec) return ServerName{ServerName::Kind::Ip, address.to_string()};
  if (const auto fault = dns_name_fault(host)) {
    return Error(ErrorKind::Tls, fmt::format("invalid dns name {}: {}", host, *fault));
  }
  return ServerName{ServerName::Kind::Dns, std::string(host)};
}

void init_process_defaults() {
  static std::once_flag once;
  // `call_once` runs OpenSSL's setup once per process, however often and from however many threads
  // this is called.
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

}  // namespace embervale_mumble_bridge::mumble_client::tls
