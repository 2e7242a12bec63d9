/*
 * Seals and opens short ChaCha20-Poly1305 messages with a built-in implementation. One call
 * computes four ChaCha20 blocks in parallel vector lanes with counters 0 to 3. Block 0's first 32
 * bytes key Poly1305, and blocks 1 to 3 are keystream, so a message may be at most 192 bytes.
 * Sealing encrypts and then tags the ciphertext, while opening tags and compares before it
 * decrypts. The Poly1305 accumulator is kept in three limbs reduced modulo 2^130 - 5, and key
 * material is wiped with OPENSSL_cleanse.
 */
#include "mesh0/crypto/aead_short.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

namespace qf::mesh0 {
namespace {

using u32x4 = std::uint32_t __attribute__((vector_size(16)));
// Holds the full 88-bit products of two limbs and their sums without overflow.
__extension__ typedef unsigned __int128 u128;

// Little-endian, as ChaCha20 and Poly1305 require.
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t load64(const std::uint8_t* p) { return std::uint64_t(load32(p)) | std::uint64_t(load32(p + 4)) << 32; }

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, std::uint32_t(v));
  store32(p + 4, std::uint32_t(v >> 32));
}

// N must be 1..31, so that neither shift reaches 32.
template <int N>
[[gnu::always_inline]] inline u32x4 rotl(u32x4 x) {
  return (x << N) | (x >> (32 - N));
}

[[gnu::always_inline]] inline void quarter(u32x4& a, u32x4& b, u32x4& c, u32x4& d) {
  a += b, d ^= a, d = rotl<16>(d);
  c += d, b ^= c, b = rotl<12>(b);
  a += b, d ^= a, d = rotl<8>(d);
  c += d, b ^= c, b = rotl<7>(b);
}

// ---- Poly1305 in three limbs of 44, 44 and 42 bits --------------------------

constexpr std::uint64_t kMask44 = 0xfffffffffff, kMask42 = 0x3ffffffffff;

// r is the clamped first half of the key and s holds r[1] and r[2] times 20. h is the running
// accumulator, and pad is the key's second half, added at the end.
struct Poly1305 {
  std::uint64_t r[3], s[2], h[3] = {0, 0, 0}, pad[2];

  explicit Poly1305(const std::uint8_t* key) {
    const std::uint64_t t0 = load64(key), t1 = load64(key + 8);
    // These masks apply Poly1305's clamping of r, split across the 44/44/42-bit limbs.
    r[0] = t0 & 0xffc0fffffff;
    r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
    r[2] = (t1 >> 24) & 0x00ffffffc0f;
    // Because 2^130 ≡ 5, a product landing at bit 132 folds back as 5 * 4 = 20 times its value at
    // bit 0. For example, h[1] at bit 44 times r[2] at bit 88 reaches bit 132.
    s[0] = r[1] * (5 << 2);
    s[1] = r[2] * (5 << 2);
    pad[0] = load64(key + 16);
    pad[1] = load64(key + 24);
  }

  void block(const std::uint8_t* m) {
    const std::uint64_t t0 = load64(m), t1 = load64(m + 8);
    h[0] += t0 & kMask44;
    h[1] += ((t0 >> 44) | (t1 << 20)) & kMask44;
    // Bit 40 of limb 2 is bit 128 overall, the 2^128 marker Poly1305 adds to each 16-byte block.
    h[2] += ((t1 >> 24) & kMask42) | (std::uint64_t(1) << 40);
    const u128 d0 = u128(h[0]) * r[0] + u128(h[1]) * s[1] + u128(h[2]) * s[0];
    u128 d1 = u128(h[0]) * r[1] + u128(h[1]) * r[0] + u128(h[2]) * s[1];
    u128 d2 = u128(h[0]) * r[2] + u128(h[1]) * r[1] + u128(h[2]) * r[0];
    std::uint64_t c = std::uint64_t(d0 >> 44);
    h[0] = std::uint64_t(d0) & kMask44;
    d1 += c;
    c = std::uint64_t(d1 >> 44);
    h[1] = std::uint64_t(d1) & kMask44;
    d2 += c;
    // Limb 2 ends at bit 130, so its carry re-enters limb 0 multiplied by 5.
    c = std::uint64_t(d2 >> 42);
    h[2] = std::uint64_t(d2) & kMask42;
    h[0] += c * 5;
    c = h[0] >> 44;
    h[0] &= kMask44;
    h[1] += c;
  }

  // The data zero-padded to a multiple of 16 bytes, as the AEAD lays it out.
  void padded(std::span<const std::uint8_t> data) {
    std::size_t i = 0;
    for (; i + 16 <= data.size(); i += 16) block(data.data() + i);
    // An exact multiple of 16, empty data included, adds no padded block.
    if (i == data.size()) return;
    std::uint8_t last[16] = {};
    std::memcpy(last, data.data() + i, data.size() - i);
    block(last);
  }

  void carry() {
    std::uint64_t c = h[1] >> 44;
    h[1] &= kMask44;
    h[2] += c;
    c = h[2] >> 42;
    h[2] &= kMask42;
    h[0] += c * 5;
    c = h[0] >> 44;
    h[0] &= kMask44;
    h[1] += c;
  }

  void finish(std::uint8_t* tag) {
    carry();
    // Two passes bring every limb within its width before the comparison with p.
    carry();
    // h - p, kept when it does not go below zero (h >= p)
    std::uint64_t g0 = h[0] + 5, c = g0 >> 44;
    g0 &= kMask44;
    std::uint64_t g1 = h[1] + c;
    c = g1 >> 44;
    g1 &= kMask44;
    const std::uint64_t g2 = h[2] + c - (std::uint64_t(1) << 42);
    // keep_g is all ones when there was no borrow (h >= p) and zero otherwise, so the choice is
    // made without branching.
    const std::uint64_t keep_g = (g2 >> 63) - 1;
    h[0] = (h[0] & ~keep_g) | (g0 & keep_g);
    h[1] = (h[1] & ~keep_g) | (g1 & keep_g);
    h[2] = (h[2] & ~keep_g) | (g2 & keep_g);
    // + pad, modulo 2^128
    h[0] += pad[0] & kMask44;
    c = h[0] >> 44;
    h[0] &= kMask44;
    h[1] += (((pad[0] >> 44) | (pad[1] << 20)) & kMask44) + c;
    c = h[1] >> 44;
    h[1] &= kMask44;
    h[2] += ((pad[1] >> 24) & kMask42) + c;
    h[2] &= kMask42;
    // The two stores keep only the low 128 bits, which reduces the sum modulo 2^128.
    store64(tag, h[0] | (h[1] << 44));
    store64(tag + 8, (h[1] >> 20) | (h[2] << 24));
  }

  ~Poly1305() { OPENSSL_cleanse(this, sizeof *this); }
};

// The tag over `ad` and the ciphertext `ct` under the one-time key.
void poly_tag(const std::uint8_t* otk, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ct,
              std::uint8_t* tag) {
  Poly1305 p(otk);
  p.padded(ad);
  p.padded(ct);
  std::uint8_t lengths[16];
  // The AEAD's last block is the two lengths as 64-bit little-endian values.
  store64(lengths, ad.size());
  store64(lengths + 8, ct.size());
  p.block(lengths);
  p.finish(tag);
}

// Block 0 (its first 32 bytes are the one-time key) and the keystream.
struct Stream {
  // Four 64-byte blocks. Bytes 32..63 of block 0 are not used.
  std::array<std::uint8_t, 256> bytes;
  const std::uint8_t* otk() const { return bytes.data(); }
  const std::uint8_t* keystream() const { return bytes.data() + 64; }
  ~Stream() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// ks must cover inout, so inout may be at most 192 bytes.
void xor_keystream(std::span<std::uint8_t> inout, const std::uint8_t* ks) {
  for (std::size_t i = 0; i < inout.size(); ++i) inout[i] ^= ks[i];
}

}  // namespace

void chacha20_four_blocks(const std::uint8_t* key, const std::uint8_t* nonce, std::uint32_t counter,
                          std::uint8_t* out) {
  std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) in[4 + i] = load32(key + 4 * i);
  // Word 12 is the block counter and words 13 to 15 are the nonce.
  in[12] = counter;
  for (int i = 0; i < 3; ++i) in[13 + i] = load32(nonce + 4 * i);
  u32x4 x[16];
  for (int i = 0; i < 16; ++i) x[i] = u32x4{in[i], in[i], in[i], in[i]};
  // Lane b gets counter + b. The addition wraps modulo 2^32.
  x[12] += u32x4{0, 1, 2, 3};
  const u32x4 counters = x[12];
  // Each pass does a column round and a diagonal round, so ten passes give ChaCha20's 20 rounds.
  for (int round = 0; round < 10; ++round) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    // The initial state is added back to each lane, using that lane's own counter.
    const u32x4 start = i == 12 ? counters : u32x4{in[i], in[i], in[i], in[i]};
    const u32x4 word = x[i] + start;
    // Lane b fills bytes 64*b to 64*b + 63 of out.
    for (int b = 0; b < 4; ++b) store32(out + 64 * b + 4 * i, word[b]);
  }
  OPENSSL_cleanse(in, sizeof in);
  OPENSSL_cleanse(x, sizeof x);
}

void poly1305_whole_blocks(const std::uint8_t* key, std::span<const std::uint8_t> message, std::uint8_t* tag) {
  Poly1305 p(key);
  p.padded(message);
  p.finish(tag);
}

void short_aead_seal(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                     std::span<std::uint8_t> inout, std::uint8_t* tag) {
  Stream s;
  chacha20_four_blocks(key, nonce, 0, s.bytes.data());
  xor_keystream(inout, s.keystream());
  poly_tag(s.otk(), ad, inout, tag);
}

bool short_aead_open(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                     std::span<std::uint8_t> inout, const std::uint8_t* tag) {
  Stream s;
  chacha20_four_blocks(key, nonce, 0, s.bytes.data());
  std::uint8_t want[16];
  // The tag is computed over the ciphertext before decryption, so a refused inout is returned
  // unchanged.
  poly_tag(s.otk(), ad, inout, want);
  if (CRYPTO_memcmp(want, tag, sizeof want) != 0) return false;
  xor_keystream(inout, s.keystream());
  return true;
}

}  // namespace qf::mesh0
