#pragma once
// The node's throw-away QUIC certificate: ECDSA P-256, self-signed with
// ecdsa-with-SHA256, one DNS subject alternative name "qf-mesh". A new one
// is made for every start of the transport and never stored.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qf::mesh0 {

using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kQuicCertName = "qf-mesh";

struct QuicCert {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // PKCS#8
  Fingerprint fingerprint{};          // SHA-256 over cert_der
};

// A GnuTLS error code as its text and number.
std::string gnutls_text(int rc);

// Generates a fresh key pair and certificate; the error is the generator's.
std::expected<QuicCert, std::string> quic_cert_generate();

// SHA-256 over the bytes.
Fingerprint quic_fingerprint(std::span<const std::uint8_t> der);

}  // namespace qf::mesh0
