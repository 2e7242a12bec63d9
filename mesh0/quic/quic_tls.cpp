/*
 * Builds the GnuTLS credentials and per-connection sessions that ngtcp2 drives, with fingerprint
 * pinning in both directions. quic_tls_config_new loads a DER certificate and key along with a
 * verifier. quic_tls_session_init restricts a session to TLS 1.3, hooks it into ngtcp2 and links
 * it back through conn_ref. During the handshake verify_peer records the peer's fingerprint and
 * asks the verifier. A client pins one announced fingerprint, and a server accepts any fingerprint
 * in the shared accepted set.
 */
#include "mesh0/quic/quic_tls.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include <fmt/format.h>

#include "mesh0/quic/quic_shared.hpp"

namespace qf::mesh0 {
namespace {

// TLS 1.3 only, with the listed ciphers and groups; middlebox compatibility mode is disabled, as
// QUIC does not use it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

// ngtcp2's crypto layer reaches the connection through this callback on conn_ref.
ngtcp2_conn* session_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicTlsSession*>(ref->user_data)->conn; }

// Runs the configured verifier on the peer's end-entity certificate.
int verify_peer(gnutls_session_t session) {
  // The session pointer is the conn_ref set in quic_tls_session_init, and its user_data is the
  // owning QuicTlsSession.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* s = static_cast<QuicTlsSession*>(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    s->refusal = "对端未出示证书";
    return -1;
  }
  const std::span<const std::uint8_t> der(certs[0].data, certs[0].size);
  // The fingerprint is recorded before the verifier runs, so it is known even when the peer is
  // refused.
  s->peer_fp = quic_fingerprint(der);
  s->peer_fp_known = true;
  if (auto refused = s->config->verifier().check(der)) {
    s->refusal = *refused;
    // A nonzero return fails the handshake, and refusal holds the reason.
    return -1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> PinnedServerVerifier::check(std::span<const std::uint8_t> der) {
  // A client accepts only the single fingerprint the server announced.
  if (quic_fingerprint(der) == expected_fp) return std::nullopt;
  return std::string("服务端证书指纹与通告不符");
}

std::string PinnedServerVerifier::debug_text() const {
  std::string hex;
  for (auto b : expected_fp) hex += fmt::format("{:02x}", b);
  return fmt::format("PinnedServerVerifier {{ expected_fp: {}, provider: {} }}", hex, provider);
}

std::optional<std::string> PinnedClientVerifier::check(std::span<const std::uint8_t> der) {
  // On the server side, any fingerprint in the shared accepted set passes, and a miss counts
  // fp_rejected.
  if (quic_fp_accepted(*shared, quic_fingerprint(der))) return std::nullopt;
  return std::string("客户端证书指纹未在通告集合中");
}

QuicTlsConfig::~QuicTlsConfig() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::expected<std::shared_ptr<QuicTlsConfig>, std::string> quic_tls_config_new(
    bool server, std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_der,
    std::unique_ptr<QuicCertVerifier> verifier) {
  std::shared_ptr<QuicTlsConfig> c(new QuicTlsConfig());
  c->server_ = server;
  c->verifier_ = std::move(verifier);
  int rc = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rc < 0) return std::unexpected(fmt::format("TLS 证书凭据创建失败:{}", gnutls_text(rc)));
  const gnutls_datum_t cd = datum(cert_der), kd = datum(key_der);
  rc = gnutls_certificate_set_x509_key_mem2(c->cred_, &cd, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rc < 0) {
    return std::unexpected(fmt::format("{}证书设置失败:{}", server ? "QUIC 服务端" : "QUIC 客户端", gnutls_text(rc)));
  }
  // If setting the key fails after allocation, dropping the shared_ptr frees the credentials
  // through the destructor.
  return c;
}

std::expected<std::shared_ptr<QuicTlsConfig>, std::string> quic_client_config(std::span<const std::uint8_t> cert_der,
                                                                              std::span<const std::uint8_t> key_der,
                                                                              const Fingerprint& expected) {
  auto verifier = std::make_unique<PinnedServerVerifier>(expected, kQuicTlsProvider);
  return quic_tls_config_new(false, cert_der, key_der, std::move(verifier));
}

QuicTlsSession::~QuicTlsSession() {
  if (session) gnutls_deinit(session);
}

std::expected<void, std::string> quic_tls_session_init(QuicTlsSession& s, std::shared_ptr<QuicTlsConfig> config) {
  s.config = std::move(config);
  const bool server = s.config->is_server();
  int rc = gnutls_init(
      &s.session, (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return std::unexpected(fmt::format("TLS 会话创建失败:{}", gnutls_text(rc)));
  rc = gnutls_priority_set_direct(s.session, kPriority, nullptr);
  if (rc < 0) return std::unexpected(fmt::format("TLS 1.3 设置失败:{}", gnutls_text(rc)));
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s.session)
              : ngtcp2_crypto_gnutls_configure_client_session(s.session);
  if (rc != 0) return std::unexpected(std::string("TLS 会话接入 QUIC 失败"));
  s.conn_ref.get_conn = session_conn;
  s.conn_ref.user_data = &s;
  // conn_ref must stay at this address for the session's life, because callbacks reach it through
  // this pointer.
  gnutls_session_set_ptr(s.session, &s.conn_ref);
  rc = gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.config->credentials());
  if (rc < 0) return std::unexpected(fmt::format("TLS 凭据设置失败:{}", gnutls_text(rc)));
  gnutls_session_set_verify_function(s.session, verify_peer);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(s.config->alpn().data())),
                            static_cast<unsigned int>(s.config->alpn().size())};
  // ALPN is mandatory, so a handshake with no matching protocol fails.
  gnutls_alpn_set_protocols(s.session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (server) {
    // The server requires a client certificate, so the pin check also covers diallers.
    gnutls_certificate_server_set_request(s.session, GNUTLS_CERT_REQUIRE);
  } else {
    // The client sends the fixed kQuicServerName; the peer's identity rests on the fingerprint
    // check instead.
    gnutls_server_name_set(s.session, GNUTLS_NAME_DNS, kQuicServerName.data(), kQuicServerName.size());
  }
  return {};
}

bool quic_tls_alpn_ok(const QuicTlsSession& s) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s.session, &p) < 0) return false;
  return std::string_view(reinterpret_cast<const char*>(p.data), p.size) == kQuicAlpn;
}

}  // namespace qf::mesh0
