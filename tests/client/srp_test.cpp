/*
 * Checks the SRP client core against fixed numbers and against its error handling. The 1024-bit
 * vectors trace k, x, v, A, B, u and the client secret in turn, so a mismatch points at the first
 * wrong step. Other tests compare the default group with OpenSSL's 4096-bit group and check that
 * public values print minimally. The proof tests feed bad hex, B values equal to zero mod N,
 * padded input and near-miss server proofs. The define comes before every include so that
 * openssl/srp.h, used only to fetch the standard groups, compiles without deprecation warnings.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "client/core/srp.hpp"

#include <gtest/gtest.h>
#include <openssl/srp.h>

namespace qf::client {
namespace {

std::string hex_of(const BIGNUM* v) { return hex_encode(bn_bytes(v)); }
// The published vectors are printed in upper case, while hex_of output is compared in lower case,
// so the expected strings are lowered before comparing.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// RFC 5054, Appendix B: the 1024-bit group with g = 2 and SHA-1.
SrpGroup rfc5054_1024() {
  // BN_dup copies N and g, so the group holds its own values, apart from OpenSSL's static table.
  const SRP_gN* gN = SRP_get_default_gN("1024");
  return SrpGroup{Bn(BN_dup(gN->N)), Bn(BN_dup(gN->g)), EVP_sha1()};
}

TEST(SrpCore, Rfc5054AppendixBVectors) {
  SrpGroup group = rfc5054_1024();
  // Checks the leading bytes of N first, so a wrong group fails here instead of in every later
  // vector.
  ASSERT_EQ(hex_of(group.N.get()).substr(0, 16), "eeaf0ab9adb38dd6");
  Bytes salt = hex_decode("BEB25379D1A8581EB5A727673A2441EE").value();
  Bn a = bn_from_hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
  Bn b = bn_from_hex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20");

  Bn k = srp_compute_k(group);
  EXPECT_EQ(hex_of(k.get()), "7556aa045aef2cdd07abaf0f665c3e818913186f");
  Bn x = srp_compute_x(group, salt, "alice", "password123");
  EXPECT_EQ(hex_of(x.get()), "94b7555aabe9127cc58ccf4993db6cf84d16c124");
  Bn v = srp_power_of_g(group, x.get());
  EXPECT_EQ(hex_of(v.get()), lower("7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1"
                                   "822223CA1A605B530E379BA4729FDC59F105B4787E5186F5C671085A1447B52A"
                                   "48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04"
                                   "E058AD51CC72BFC9033B564E26480D78E955A5E29E7AB245DB2BE315E2099AFB"));
  Bn A = srp_power_of_g(group, a.get());
  EXPECT_EQ(hex_of(A.get()), lower("61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E890"
                                   "3211C04692272D8B2D1A5358A2CF1B6E0BFCF99F921530EC8E39356179EAE45E"
                                   "42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261"
                                   "EEF54073CA11CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B"));
  Bn B = srp_server_public(group, k.get(), v.get(), b.get());
  EXPECT_EQ(hex_of(B.get()), lower("BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964"
                                   "DC46A0670DD125B95A981652236F99D9B681CBF87837EC996C6DA04453728610"
                                   "D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A"
                                   "00030B331EB76840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58"));
  // pad=true pads A and B to the length of N before hashing, and these vectors need it.
  Bn u = srp_compute_u(group, A.get(), B.get(), /*pad=*/true);
  EXPECT_EQ(hex_of(u.get()), "ce38b9593487da98554ed47d70a7ae5f462ef019");
  auto S = srp_client_secret(group, k.get(), B.get(), x.get(), a.get(), u.get());
  ASSERT_TRUE(S.has_value());
  EXPECT_EQ(hex_of(S->get()), lower("B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E3"
                                    "59B48220F7C4693C9AE12B0A6F67809F0876E2D013800D6C41BB59B6D5979B5C"
                                    "00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB3394"
                                    "3CD67FC88A2F39A4BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A"));
}

// srp_group() must be the 4096-bit group: 4096 bits is the 512 bytes checked below.
TEST(SrpGroupTest, IsTheRfc5054FourKGroup) {
  const SRP_gN* gN = SRP_get_default_gN("4096");
  EXPECT_EQ(BN_cmp(srp_group().N.get(), gN->N), 0);
  EXPECT_EQ(BN_cmp(srp_group().g.get(), gN->g), 0);
  EXPECT_EQ(BN_num_bytes(srp_group().N.get()), 512);
}

TEST(SrpClient, PublicValueHexIsMinimal) {
  // The ephemeral is random, so eight draws are checked. The hex has even length, has no leading
  // zero byte, has at most 1024 digits (512 bytes, the size of N), and the secret a fits in 32
  // bytes.
  for (int i = 0; i < 8; ++i) {
    auto e = srp_client_ephemeral();
    std::string text = srp_public_hex(e.A.get());
    EXPECT_EQ(text.size() % 2, 0u);
    EXPECT_NE(text.substr(0, 2), "00");
    EXPECT_LE(text.size(), 1024u);
    EXPECT_LE(BN_num_bytes(e.a.get()), 32);
  }
}

// Fixed inputs for the proof tests: b is a constant, and b_hex builds a valid B from a verifier
// for salt {1,2}, user "u" and password "p".
struct ProofInputs {
  Bn k = srp_multiplier();
  SrpEphemeral e = srp_client_ephemeral();
  Bn b = bn_from_hex("1234567890abcdef");
  std::string b_hex() {
    Bn x = srp_compute_x(srp_group(), Bytes{1, 2}, "u", "p");
    Bn v = srp_power_of_g(srp_group(), x.get());
    return hex_encode(bn_bytes(srp_server_public(srp_group(), k.get(), v.get(), b.get()).get()));
  }
};

TEST(SrpClient, ProofInputFaults) {
  ProofInputs in;
  std::string n_hex = hex_encode(bn_bytes(srp_group().N.get()));
  Bn two_n = bn_new();
  BN_lshift1(two_n.get(), srp_group().N.get());
  struct Case {
    std::string salt, b_pub, error;
  } cases[] = {
      {"0102", "", "主控给的 B 非法(B mod N == 0)"},
      {"0102", n_hex, "主控给的 B 非法(B mod N == 0)"},
      {"0102", hex_encode(bn_bytes(two_n.get())), "主控给的 B 非法(B mod N == 0)"},
      {"0102", "abc", "B 不是 hex:Odd number of digits"},
      {"0102", "z1", "B 不是 hex:Invalid character 'z' at position 0"},
      {"012", "05", "salt 不是 hex:Odd number of digits"},
      {"01x2", "zz", "salt 不是 hex:Invalid character 'x' at position 2"},
  };
  for (const auto& c : cases) {
    auto r = srp_client_proof(in.k.get(), "u", "p", c.salt, c.b_pub, in.e.a.get(), in.e.A.get());
    ASSERT_FALSE(r.has_value()) << c.b_pub;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Leading "0000" on B and upper-case salt hex must give the same proof and secret. An empty salt
// is accepted but must change the proof.
TEST(SrpClient, LeadingZerosAndSaltCaseDoNotMatter) {
  ProofInputs in;
  std::string b = in.b_hex();
  auto plain = srp_client_proof(in.k.get(), "u", "p", "0aff", b, in.e.a.get(), in.e.A.get()).value();
  auto padded = srp_client_proof(in.k.get(), "u", "p", "0AFF", "0000" + b, in.e.a.get(), in.e.A.get()).value();
  EXPECT_EQ(plain.proof_hex, padded.proof_hex);
  EXPECT_EQ(BN_cmp(plain.S.get(), padded.S.get()), 0);
  auto empty_salt = srp_client_proof(in.k.get(), "u", "p", "", b, in.e.a.get(), in.e.A.get());
  ASSERT_TRUE(empty_salt.has_value());
  EXPECT_NE(empty_salt->proof_hex, plain.proof_hex);
}

TEST(SrpClient, ServerProofMustMatchExactly) {
  ProofInputs in;
  auto p = srp_client_proof(in.k.get(), "u", "p", "01", in.b_hex(), in.e.a.get(), in.e.A.get()).value();
  Bytes m1 = hex_decode(p.proof_hex).value();
  // The expected M2 hashes A, M1 and the raw bytes of S. The "wrong" proof below uses the hash of
  // S as the key, so it must be rejected.
  std::string m2 = hex_encode(srp_hash(srp_group(), {bn_bytes(in.e.A.get()), m1, bn_bytes(p.S.get())}));
  EXPECT_TRUE(srp_verify_server_proof(in.e.A.get(), p.proof_hex, p.S.get(), m2));
  std::string upper = m2;
  // Upper-casing the correct M2 must fail, as must dropping its first byte: the comparison is on
  // the exact text.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(srp_verify_server_proof(in.e.A.get(), p.proof_hex, p.S.get(), upper));
  Bytes other_key = srp_hash(srp_group(), {bn_bytes(p.S.get())});
  std::string wrong = hex_encode(srp_hash(srp_group(), {bn_bytes(in.e.A.get()), m1, other_key}));
  EXPECT_FALSE(srp_verify_server_proof(in.e.A.get(), p.proof_hex, p.S.get(), wrong));
  EXPECT_FALSE(srp_verify_server_proof(in.e.A.get(), p.proof_hex, p.S.get(), m2.substr(2)));
  EXPECT_EQ(srp_session_key_hex(p.S.get()), hex_encode(bn_bytes(p.S.get())));
  // A zero secret prints as "00", not as an empty string.
  Bn zero = bn_new();
  EXPECT_EQ(srp_session_key_hex(zero.get()), "00");
}

}  // namespace
}  // namespace qf::client
