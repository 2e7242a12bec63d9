/*
 * Wraps libsodium and OpenSSL calls as the handshake's primitives, returning error text from the
 * calls whose failure callers must see. Keyed hashes take their message as a list of parts, hashed
 * as if concatenated. HKDF is built on the local HMAC-SHA256 helper, and HMAC-BLAKE2s on the
 * BLAKE2s digest that blake2s256 also uses; the digest contexts are per thread, so threads never
 * share digest state.
 */
#include "mesh0/crypto/crypto.hpp"

#include "mesh0/crypto/sodium_ready.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <string>

namespace qf::mesh0 {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Takes the oldest queued OpenSSL error of this thread and clears the rest of the queue; with none
// queued the prefix is returned alone.
std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

const EVP_MD* blake2s_md() {
  // Fetched once per process; the static's initialisation runs once even under concurrent first
  // calls.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

// HMAC-SHA256 over the concatenation of the parts.
Key32 hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto part : parts) crypto_auth_hmacsha256_update(&st, part.data(), part.size());
  Key32 out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state holds pads derived from the key, so it is wiped before return.
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace

bool sodium_ready() {
  // sodium_init returns 0 on first success and 1 if already initialised, so both count as ready;
  // the outcome is cached.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

bool random_bytes(std::span<std::uint8_t> out) {
  return RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::uint64_t short_hash(const ShortHashKey& key, std::span<const std::uint8_t> data) {
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), data.data(), data.size(), key.data());
  std::uint64_t v = 0;
  // Read big-endian: the first output byte becomes the most significant, so bytes 01 00 .. 00 give
  // 0x0100000000000000.
  for (auto b : out) v = (v << 8) | b;
  return v;
}

std::expected<Key32, std::string> x25519_public_from_private(const Key32& priv) {
  if (!sodium_ready()) return std::unexpected(std::string("X25519 不可用(libsodium 初始化失败)"));
  Key32 pub{};
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) return std::unexpected(std::string("X25519 计算公钥失败"));
  return pub;
}

std::expected<Key32, std::string> x25519_shared(const Key32& priv, const Key32& peer_pub) {
  if (!sodium_ready()) return std::unexpected(std::string("X25519 不可用(libsodium 初始化失败)"));
  Key32 out{};
  // Refuses a result of all zeros (a low-order peer key).
  if (crypto_scalarmult(out.data(), priv.data(), peer_pub.data()) != 0)
    return std::unexpected(std::string("X25519 密钥协商失败:对端公钥是低阶点"));
  return out;
}

std::expected<std::pair<Key32, Key32>, std::string> x25519_generate() {
  Key32 priv{};
  if (!random_bytes(priv)) return std::unexpected(openssl_error("X25519 生成密钥失败(系统随机数不可用)"));
  // Stored clamped, as key generators write X25519 private keys.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  auto pub = x25519_public_from_private(priv);
  if (!pub) {
    secure_wipe(priv.data(), priv.size());
    return std::unexpected(pub.error());
  }
  return std::pair{priv, *pub};
}

Key32 blake2s256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Key32 out{};
  unsigned len = 0;
  // Init resets the reused thread-local context, so nothing from an earlier call carries over.
  EVP_DigestInit_ex2(ctx.get(), blake2s_md(), nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> ipad{}, opad{};
  // The key is zero-padded to the 64-byte block; inner = H(ipad || parts), then out = H(opad ||
  // inner).
  std::copy(key.begin(), key.begin() + std::min(key.size(), kBlock), ipad.begin());
  opad = ipad;
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Key32 inner{};
  unsigned len = 0;
  EVP_DigestInit_ex2(ctx.get(), blake2s_md(), nullptr);
  EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size());
  for (auto part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  EVP_DigestFinal_ex(ctx.get(), inner.data(), &len);
  Key32 out = blake2s256({opad, inner});
  secure_wipe(ipad.data(), ipad.size());
  secure_wipe(opad.data(), opad.size());
  secure_wipe(inner.data(), inner.size());
  return out;
}

std::expected<Key32, std::string> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> ikm) {
  if (!sodium_ready()) return std::unexpected(std::string("HKDF 不可用(libsodium 初始化失败)"));
  return hmac_sha256(salt, {ikm});
}

std::expected<void, std::string> hkdf_sha256_expand(std::span<const std::uint8_t> prk,
                                                    std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  constexpr std::size_t kHashLen = 32;
  // The block counter is one byte, so at most 255 blocks: 8160 bytes.
  if (out.size() > 255 * kHashLen) return std::unexpected("HKDF 输出长度 " + std::to_string(out.size()) + " 超出上限");
  if (!sodium_ready()) return std::unexpected(std::string("HKDF 不可用(libsodium 初始化失败)"));
  Key32 t{};
  std::size_t t_len = 0;
  for (std::size_t at = 0, i = 1; at < out.size(); ++i) {
    const auto counter = static_cast<std::uint8_t>(i);
    // T(i) = HMAC(prk, T(i-1) || info || i) with T(0) empty; for 40 bytes, i=1 copies 32 and i=2
    // copies 8.
    t = hmac_sha256(prk, {std::span(t.data(), t_len), info, std::span(&counter, 1)});
    t_len = kHashLen;
    const std::size_t n = std::min(kHashLen, out.size() - at);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
  }
  secure_wipe(t.data(), t.size());
  return {};
}

}  // namespace qf::mesh0
