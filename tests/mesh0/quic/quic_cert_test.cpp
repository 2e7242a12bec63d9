/*
 * Generates a self-signed P-256 QUIC certificate and checks it with OpenSSL and sha256sum. It
 * confirms the curve, the signature algorithm, a single qf-mesh name and the self-signature. It
 * also checks that the fingerprint is the SHA-256 of the DER bytes and that the PKCS#8 key matches
 * the certificate, and that each generation gives a fresh key and fingerprint.
 */
#include "mesh0/quic/quic_cert.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "tests/support/netns.hpp"
#include "tests/support/hex.hpp"

namespace qf::mesh0 {
namespace {

using qf::test::hex;

// The certificate, read back by OpenSSL and sha256sum (independent tools).
TEST(QuicCert, OpensslReadsP256SelfSignedWithTheName) {
  auto cert = quic_cert_generate();
  ASSERT_TRUE(cert.has_value()) << cert.error();
  // The process id keeps concurrent runs from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("qf-quic-cert-{}.der", ::getpid());
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(cert->cert_der.data()), static_cast<std::streamsize>(cert->cert_der.size()));
  }
  const std::string text = qf::test::sh_out(fmt::format("openssl x509 -inform DER -noout -text -in {}", path.string()));
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:qf-mesh"), std::string::npos) << text;
  // exactly one subject alternative name
  const auto san = text.find("X509v3 Subject Alternative Name");
  ASSERT_NE(san, std::string::npos);
  // The names are listed on the line after the extension header, so the text between the header's
  // newline and the next one holds them.
  const auto line_end = text.find('\n', text.find('\n', san) + 1);
  // A comma would mean a second name.
  EXPECT_EQ(text.substr(text.find('\n', san) + 1, line_end - text.find('\n', san) - 1).find(','), std::string::npos);
  // self-signed: verifies against itself
  const std::string pem = path.string() + ".pem";
  qf::test::sh(fmt::format("openssl x509 -inform DER -in {} -out {}", path.string(), pem));
  // The certificate serves as its own CA, and -check_ss_sig also verifies the signature of the
  // self-signed root.
  EXPECT_EQ(qf::test::sh(fmt::format("openssl verify -CAfile {} -check_ss_sig {} >/dev/null", pem, pem)), 0);
  const std::string sum = qf::test::sh_out(fmt::format("sha256sum {}", path.string()));
  // sha256sum prints the digest as 64 hex characters before the file name, so those characters are
  // compared with the fingerprint.
  EXPECT_EQ(sum.substr(0, 64), hex(cert->fingerprint));
  // the key is PKCS#8 and belongs to the certificate
  const std::string key = path.string() + ".key";
  {
    std::ofstream f(key, std::ios::binary);
    f.write(reinterpret_cast<const char*>(cert->key_der.data()), static_cast<std::streamsize>(cert->key_der.size()));
  }
  const std::string pub_cert =
      qf::test::sh_out(fmt::format("openssl x509 -inform DER -in {} -noout -pubkey", path.string()));
  const std::string pub_key = qf::test::sh_out(fmt::format("openssl pkey -inform DER -in {} -pubout", key));
  // The public key printed from the certificate must match the one derived from the private key.
  EXPECT_EQ(pub_cert, pub_key);
  std::filesystem::remove(path);
  std::filesystem::remove(pem);
  std::filesystem::remove(key);
}

TEST(QuicCert, EveryStartHasItsOwnFingerprint) {
  auto a = quic_cert_generate();
  auto b = quic_cert_generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(a->key_der, b->key_der);
  // The stored fingerprint equals the one recomputed from the DER bytes.
  EXPECT_EQ(a->fingerprint, quic_fingerprint(a->cert_der));
}

}  // namespace
}  // namespace qf::mesh0
