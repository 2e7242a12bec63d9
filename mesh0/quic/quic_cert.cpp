/*
 * Creates the QUIC transport's identity with GnuTLS: a fresh ECDSA P-256 key, a self-signed X.509
 * v3 certificate over it, both exported as DER, and the certificate's SHA-256 fingerprint.
 * quic_cert_generate runs key generation, self-signing and the PKCS#8 export in that order, and
 * returns the first GnuTLS error as text from gnutls_text. The unique_ptr deleters release the
 * GnuTLS key and certificate objects on every return path.
 */
#include "mesh0/quic/quic_cert.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

struct KeyDel {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDel {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDel>;
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDel>;

// On success the library-allocated bytes are copied into a vector and then freed; on error `d` is
// left untouched.
std::expected<std::vector<std::uint8_t>, std::string> take_datum(int rc, gnutls_datum_t& d) {
  if (rc < 0) return std::unexpected(gnutls_text(rc));
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

std::expected<KeyPtr, std::string> make_key() {
  gnutls_x509_privkey_t raw = nullptr;
  int rc = gnutls_x509_privkey_init(&raw);
  if (rc < 0) return std::unexpected(gnutls_text(rc));
  KeyPtr key(raw);
  rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return std::unexpected(gnutls_text(rc));
  return key;
}

// Fills every field except the key and the signature.
int fill_fields(gnutls_x509_crt_t crt) {
  std::array<std::uint8_t, 16> serial{};
  // rc carries the first error through the chain: each later step runs only while rc is still
  // non-negative.
  int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // without a leading zero byte
  if (rc >= 0) rc = gnutls_x509_crt_set_version(crt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  const std::string cn = "qf-mesh self-signed";
  if (rc >= 0) rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  // Back-dating by a day keeps the certificate valid for a peer whose clock runs up to a day
  // behind.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 24 * 3600);
  // (time_t)-1 asks GnuTLS for a certificate with no fixed expiry date.
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(-1));
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, kQuicCertName.data(), kQuicCertName.size(),
                                              GNUTLS_FSAN_SET);
  }
  return rc;
}

std::expected<std::vector<std::uint8_t>, std::string> self_sign(gnutls_x509_privkey_t key) {
  gnutls_x509_crt_t raw = nullptr;
  int rc = gnutls_x509_crt_init(&raw);
  if (rc < 0) return std::unexpected(gnutls_text(rc));
  CrtPtr crt(raw);
  rc = fill_fields(raw);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(raw, key);
  // The certificate names itself as issuer and is signed with SHA-256.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(raw, raw, key, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return std::unexpected(gnutls_text(rc));
  gnutls_datum_t der{};
  // export2 fills `der` before take_datum reads it.
  return take_datum(gnutls_x509_crt_export2(raw, GNUTLS_X509_FMT_DER, &der), der);
}

}  // namespace

std::string gnutls_text(int rc) { return fmt::format("{} ({})", gnutls_strerror(rc), rc); }

std::expected<QuicCert, std::string> quic_cert_generate() {
  auto key = make_key();
  if (!key) return std::unexpected(key.error());
  auto cert_der = self_sign(key->get());
  if (!cert_der) return std::unexpected(cert_der.error());
  gnutls_datum_t kd{};
  // The key is exported as unencrypted PKCS#8, with no password.
  auto key_der = take_datum(
      gnutls_x509_privkey_export2_pkcs8(key->get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &kd), kd);
  if (!key_der) return std::unexpected(key_der.error());
  QuicCert out;
  out.fingerprint = quic_fingerprint(*cert_der);
  out.cert_der = std::move(*cert_der);
  out.key_der = std::move(*key_der);
  return out;
}

Fingerprint quic_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint fp{};
  // The fingerprint is the SHA-256 of the whole DER encoding.
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), fp.data());
  return fp;
}

}  // namespace qf::mesh0
