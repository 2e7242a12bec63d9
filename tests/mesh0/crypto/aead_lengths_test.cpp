// ChaCha20-Poly1305 as mesh0 seals and opens, against two independent
// implementations (libsodium and OpenSSL) on every short length, around the
// size where it changes library and at packet sizes; a wrong tag, body,
// associated data or nonce refused.

#include "mesh0/crypto/aead.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <random>
#include <vector>

namespace qf::mesh0 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Seals random messages with chacha20poly1305_encrypt and compares body and tag byte for byte with
// libsodium's detached IETF ChaCha20-Poly1305 and OpenSSL's EVP ChaCha20-Poly1305, then opens the
// result and expects the plaintext back. Every key, nonce, associated data and body comes from a
// seeded generator, so a failure replays exactly. Sealed holds body and tag so that the three
// results compare with one defaulted ==. A second test flips one bit in the body, tag, associated
// data or nonce and expects the open to fail.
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

// libsodium declares its buffers never null, and an empty vector has no
// address: length 0 gets one that is never read.
template <class B>
auto some_address(B& b) {
  // Static storage keeps the returned pointer valid after the function returns.
  static std::uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

Sealed sodium_seal(const Bytes& key, const Bytes& nonce, const Bytes& ad, Bytes body) {
  Sealed s{std::move(body), {}};
  unsigned long long tag_len = 0;
  // Encrypts in place, with one pointer as both output and input. The unused nsec argument is
  // given as null.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(some_address(s.body), s.tag.data(), &tag_len, some_address(s.body),
                                                     s.body.size(), some_address(ad), ad.size(), nullptr, nonce.data(),
                                                     key.data());
  return s;
}

Sealed openssl_seal(const Bytes& key, const Bytes& nonce, const Bytes& ad, Bytes body) {
  Sealed s{std::move(body), {}};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  // Associated data goes in through an update with a null output. Updates with no bytes are
  // skipped.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size()));
  if (!s.body.empty()) EVP_EncryptUpdate(ctx, s.body.data(), &len, s.body.data(), int(s.body.size()));
  EVP_EncryptFinal_ex(ctx, s.body.data(), &len);
  // The tag is read only after Final has finished the computation.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, s.tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return s;
}

TEST(Aead, MatchesLibsodiumAndOpenSslOnEveryLength) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(29);
  std::vector<std::size_t> lengths;
  // Covers every length from 0 to 320, then 1420, 4096 and 16384, each with five associated-data
  // lengths.
  for (std::size_t len = 0; len <= 320; ++len) lengths.push_back(len);
  for (std::size_t len : {1420u, 4096u, 16384u}) lengths.push_back(len);
  for (std::size_t len : lengths) {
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

// Every kind of damage is refused, on both sides of the change of library.
TEST(Aead, DamageIsRefused) {
  for (std::size_t len : {100u, 1420u}) {
    SCOPED_TRACE(testing::Message() << "len " << len);
    std::mt19937 rng(7);
    const Bytes key = random_bytes_of(rng, 32), nonce = random_bytes_of(rng, 12), ad = random_bytes_of(rng, 16);
    const Bytes plain = random_bytes_of(rng, len);
    Sealed good{plain, {}};
    ASSERT_TRUE(chacha20poly1305_encrypt(key.data(), nonce.data(), ad, good.body, good.tag.data()));
    struct Case {
      const char* name;
      std::size_t body_byte, tag_byte, ad_byte, nonce_byte;  // SIZE_MAX: left alone
    };
    constexpr std::size_t N = SIZE_MAX;
    // Each case names one byte to flip and leaves the others at N; the body case takes the last
    // byte, len - 1.
    const Case cases[] = {{"body", len - 1, N, N, N}, {"tag", N, 0, N, N}, {"ad", N, N, 3, N}, {"nonce", N, N, N, 11}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Sealed bad = good;
      Bytes bad_ad = ad, bad_nonce = nonce;
      if (c.body_byte != N) bad.body[c.body_byte] ^= 1;
      if (c.tag_byte != N) bad.tag[c.tag_byte] ^= 0x80;
      if (c.ad_byte != N) bad_ad[c.ad_byte] ^= 2;
      if (c.nonce_byte != N) bad_nonce[c.nonce_byte] ^= 4;
      EXPECT_FALSE(chacha20poly1305_decrypt(key.data(), bad_nonce.data(), bad_ad, bad.body, bad.tag.data()));
    }
    // The unaltered message still opens, so each refusal above comes from its single flipped bit.
    Bytes body = good.body;
    EXPECT_TRUE(chacha20poly1305_decrypt(key.data(), nonce.data(), ad, body, good.tag.data()));
    EXPECT_EQ(body, plain);
  }
}

}  // namespace
}  // namespace qf::mesh0
