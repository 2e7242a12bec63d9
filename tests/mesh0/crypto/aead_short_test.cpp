// The one-pass ChaCha20-Poly1305 for short messages against two independent
// implementations (libsodium and OpenSSL), on every length it takes and
// around its limit; its Poly1305 on inputs that push every limb to its
// largest value; a wrong tag, body or associated data refused with the body
// left as it was.

#include "mesh0/crypto/aead_short.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <random>
#include <vector>

#include "mesh0/crypto/aead.hpp"

namespace qf::mesh0 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the short-message ChaCha20-Poly1305 and its building blocks against libsodium and
// OpenSSL. The first test runs chacha20poly1305_encrypt over every length up to kShortAeadMax + 80
// with five associated-data lengths, comparing body and tag with both libraries and opening each
// result. The other tests call the short path's own functions. They check that damage is refused
// without touching the body, compare poly1305_whole_blocks with libsodium's one-time Poly1305 on
// extreme keys and fills, and compare four blocks of chacha20_four_blocks keystream at several
// counters.
Bytes random_bytes_of(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

struct Sealed {
  Bytes body;
  std::array<std::uint8_t, 16> tag{};
  bool operator==(const Sealed&) const = default;
};

Sealed sodium_seal(const Bytes& key, const Bytes& nonce, const Bytes& ad, Bytes body) {
  Sealed s{std::move(body), {}};
  unsigned long long tag_len = 0;
  // Seals in place in body and writes the 16-byte tag apart from it.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(s.body.data(), s.tag.data(), &tag_len, s.body.data(),
                                                     s.body.size(), ad.data(), ad.size(), nullptr, nonce.data(),
                                                     key.data());
  return s;
}

Sealed openssl_seal(const Bytes& key, const Bytes& nonce, const Bytes& ad, Bytes body) {
  Sealed s{std::move(body), {}};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // EXPECT, not ASSERT, because this helper returns a value.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size()));
  if (!s.body.empty()) EVP_EncryptUpdate(ctx, s.body.data(), &len, s.body.data(), int(s.body.size()));
  EVP_EncryptFinal_ex(ctx, s.body.data(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, s.tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return s;
}

TEST(ShortAead, MatchesLibsodiumAndOpenSslOnEveryLength) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(29);
  // Running 80 lengths past kShortAeadMax compares lengths on both sides of the short path's
  // limit.
  for (std::size_t len = 0; len <= kShortAeadMax + 80; ++len) {
    for (std::size_t ad_len : {0u, 12u, 16u, 32u, 45u}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " ad " << ad_len);
      const Bytes key = random_bytes_of(rng, 32), nonce = random_bytes_of(rng, 12), ad = random_bytes_of(rng, ad_len);
      const Bytes plain = random_bytes_of(rng, len);
      Sealed ours{plain, {}};
      ASSERT_TRUE(chacha20poly1305_encrypt(key.data(), nonce.data(), ad, ours.body, ours.tag.data()));
      ASSERT_EQ(ours, sodium_seal(key, nonce, ad, plain));
      ASSERT_EQ(ours, openssl_seal(key, nonce, ad, plain));
      Bytes back = ours.body;
      ASSERT_TRUE(chacha20poly1305_decrypt(key.data(), nonce.data(), ad, back, ours.tag.data()));
      ASSERT_EQ(back, plain);
    }
  }
}

// Every kind of damage is refused, and the body is left as it came.
TEST(ShortAead, DamageIsRefusedAndTheBodyLeftAlone) {
  std::mt19937 rng(7);
  const Bytes key = random_bytes_of(rng, 32), nonce = random_bytes_of(rng, 12), ad = random_bytes_of(rng, 16);
  Sealed good{random_bytes_of(rng, 100), {}};
  // Seals through short_aead_seal itself, so the damage cases exercise the short path directly.
  short_aead_seal(key.data(), nonce.data(), ad, good.body, good.tag.data());
  struct Case {
    const char* name;
    std::size_t body_byte, tag_byte, ad_byte, nonce_byte;  // SIZE_MAX: left alone
  };
  constexpr std::size_t N = SIZE_MAX;
  const Case cases[] = {{"body", 99, N, N, N}, {"tag", N, 0, N, N}, {"ad", N, N, 3, N}, {"nonce", N, N, N, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sealed bad = good;
    Bytes bad_ad = ad, bad_nonce = nonce;
    if (c.body_byte != N) bad.body[c.body_byte] ^= 1;
    if (c.tag_byte != N) bad.tag[c.tag_byte] ^= 0x80;
    if (c.ad_byte != N) bad_ad[c.ad_byte] ^= 2;
    if (c.nonce_byte != N) bad_nonce[c.nonce_byte] ^= 4;
    // The body is copied before the refused open and compared after it: not one byte may change.
    const Bytes before = bad.body;
    EXPECT_FALSE(short_aead_open(key.data(), bad_nonce.data(), bad_ad, bad.body, bad.tag.data()));
    EXPECT_EQ(bad.body, before);
  }
  Bytes body = good.body;
  // The undamaged message still opens, so each refusal above comes from its single change.
  EXPECT_TRUE(short_aead_open(key.data(), nonce.data(), ad, body, good.tag.data()));
}

// Keys and messages of all-ones bytes carry every limb to its top, so the
// last reduction and the final subtraction of p are taken.
TEST(ShortAead, Poly1305AtTheLimbLimitsMatchesLibsodium) {
  std::mt19937 rng(3);
  const Bytes ones(32, 0xff), zeros(32, 0);
  // In Poly1305's key layout the first 16 bytes are r and the last 16 are s, so this key has
  // all-ones r and zero s.
  Bytes r_ones_s_zero = ones;
  std::fill(r_ones_s_zero.begin() + 16, r_ones_s_zero.end(), 0);
  const Bytes keys[] = {ones, zeros, r_ones_s_zero, random_bytes_of(rng, 32)};
  for (std::size_t k = 0; k < std::size(keys); ++k) {
    // Message lengths of 0, 16, 32, 80 and 256 bytes, always whole 16-byte blocks.
    for (std::size_t blocks : {0u, 1u, 2u, 5u, 16u}) {
      for (std::uint8_t fill : {std::uint8_t(0xff), std::uint8_t(0), std::uint8_t(0xfb)}) {
        SCOPED_TRACE(testing::Message() << "key " << k << " blocks " << blocks << " fill " << int(fill));
        const Bytes msg(blocks * 16, fill);
        std::uint8_t ours[16], theirs[16];
        poly1305_whole_blocks(keys[k].data(), msg, ours);
        crypto_onetimeauth_poly1305(theirs, msg.data(), msg.size(), keys[k].data());
        EXPECT_EQ(Bytes(ours, ours + 16), Bytes(theirs, theirs + 16));
      }
    }
  }
}

TEST(ShortAead, KeystreamMatchesLibsodiumAtAnyCounter) {
  std::mt19937 rng(11);
  for (std::uint32_t counter : {0u, 1u, 1000u}) {
    const Bytes key = random_bytes_of(rng, 32), nonce = random_bytes_of(rng, 12);
    // theirs starts as zeros, so libsodium's XOR leaves the raw keystream: 256 bytes, four 64-byte
    // blocks starting at the given block counter.
    Bytes ours(256), theirs(256, 0);
    chacha20_four_blocks(key.data(), nonce.data(), counter, ours.data());
    crypto_stream_chacha20_ietf_xor_ic(theirs.data(), theirs.data(), theirs.size(), nonce.data(), counter, key.data());
    EXPECT_EQ(ours, theirs) << counter;
  }
}

}  // namespace
}  // namespace qf::mesh0
