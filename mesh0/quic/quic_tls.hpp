#pragma once
// TLS for the QUIC legs: TLS 1.3 only, ALPN "qf-mesh0", server name
// "qf-mesh", and certificates pinned by fingerprint instead of a chain of
// trust. Both ends present the node's self-signed certificate.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh0/quic/quic_cert.hpp"

namespace qf::mesh0 {

class QuicShared;

inline constexpr std::string_view kQuicAlpn = "qf-mesh0";
inline constexpr std::string_view kQuicServerName = "qf-mesh";
// The TLS library's standard algorithms, limited to TLS 1.3 and to the
// cipher suites the QUIC library can protect packets with.
inline constexpr std::string_view kQuicTlsProvider = "gnutls-default";

// Checks the peer's end-entity certificate; an error text refuses it.
class QuicCertVerifier {
 public:
  virtual ~QuicCertVerifier() = default;
  virtual std::optional<std::string> check(std::span<const std::uint8_t> end_entity_der) = 0;
};

// The dialling side's check: the server's certificate must hash to the
// fingerprint the peer announced.
class PinnedServerVerifier : public QuicCertVerifier {
 public:
  PinnedServerVerifier(const Fingerprint& expected, std::string_view tls_provider)
      : expected_fp(expected), provider(tls_provider) {}
  std::optional<std::string> check(std::span<const std::uint8_t> end_entity_der) override;
  std::string debug_text() const;

  Fingerprint expected_fp;
  std::string provider;
};

// The accepting side's check: the dialler's certificate must hash to a
// fingerprint announced to this node. Refusals count in fp_rejected.
class PinnedClientVerifier : public QuicCertVerifier {
 public:
  PinnedClientVerifier(std::shared_ptr<QuicShared> s, std::string_view tls_provider)
      : shared(std::move(s)), provider(tls_provider) {}
  std::optional<std::string> check(std::span<const std::uint8_t> end_entity_der) override;

  std::shared_ptr<QuicShared> shared;
  std::string provider;
};

// Certificate, key, verifier and ALPN for one side of a handshake.
class QuicTlsConfig {
 public:
  ~QuicTlsConfig();
  QuicTlsConfig(const QuicTlsConfig&) = delete;
  QuicTlsConfig& operator=(const QuicTlsConfig&) = delete;

  bool is_server() const { return server_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  QuicCertVerifier& verifier() const { return *verifier_; }
  // Overrides the offered ALPN (tests of a peer speaking another protocol).
  void set_alpn_for_test(std::string alpn) { alpn_ = std::move(alpn); }
  const std::string& alpn() const { return alpn_; }

 private:
  friend std::expected<std::shared_ptr<QuicTlsConfig>, std::string> quic_tls_config_new(
      bool, std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::unique_ptr<QuicCertVerifier>);
  QuicTlsConfig() = default;
  bool server_ = false;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::unique_ptr<QuicCertVerifier> verifier_;
  std::string alpn_{kQuicAlpn};
};

std::expected<std::shared_ptr<QuicTlsConfig>, std::string> quic_tls_config_new(
    bool server, std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_der,
    std::unique_ptr<QuicCertVerifier> verifier);

// The client side of one dial: verifies the server against `expected`.
std::expected<std::shared_ptr<QuicTlsConfig>, std::string> quic_client_config(std::span<const std::uint8_t> cert_der,
                                                                              std::span<const std::uint8_t> key_der,
                                                                              const Fingerprint& expected);

// One TLS session bound to one QUIC connection. The QUIC library finds the
// connection through `conn_ref`; the verify hook records its refusal text.
struct QuicTlsSession {
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_conn* conn = nullptr;
  std::shared_ptr<QuicTlsConfig> config;
  std::string refusal;  // why the peer's certificate was refused
  Fingerprint peer_fp{};
  bool peer_fp_known = false;

  QuicTlsSession() = default;
  QuicTlsSession(const QuicTlsSession&) = delete;
  QuicTlsSession& operator=(const QuicTlsSession&) = delete;
  ~QuicTlsSession();
};

// Creates the session for `config`'s side; the session must stay at its
// address while the connection lives.
std::expected<void, std::string> quic_tls_session_init(QuicTlsSession& s, std::shared_ptr<QuicTlsConfig> config);

// True when the handshake settled on the ALPN "qf-mesh0".
bool quic_tls_alpn_ok(const QuicTlsSession& s);

}  // namespace qf::mesh0
