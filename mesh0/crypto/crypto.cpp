#include "mesh0/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace qf::mesh0 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

Pkey private_key(const Key32& priv) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

std::expected<Key32, std::string> raw_public(EVP_PKEY* k) {
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1)
    return std::unexpected(openssl_error("X25519 读取公钥失败"));
  if (len != pub.size()) return std::unexpected("X25519 公钥长度 " + std::to_string(len) + " 异常");
  return pub;
}

const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

const EVP_KDF* hkdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}

std::expected<void, std::string> hkdf_run(int mode, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> salt_or_info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(hkdf() ? EVP_KDF_CTX_new(const_cast<EVP_KDF*>(hkdf())) : nullptr);
  if (!ctx) return std::unexpected(openssl_error("HKDF 不可用"));
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  const char* which = mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO;
  *p++ = OSSL_PARAM_construct_octet_string(which, const_cast<std::uint8_t*>(salt_or_info.data()), salt_or_info.size());
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return std::unexpected(openssl_error("HKDF 计算失败"));
  return {};
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) {
  return RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::expected<Key32, std::string> x25519_public_from_private(const Key32& priv) {
  Pkey k = private_key(priv);
  if (!k) return std::unexpected(openssl_error("X25519 载入私钥失败"));
  return raw_public(k.get());
}

std::expected<Key32, std::string> x25519_shared(const Key32& priv, const Key32& peer_pub) {
  Pkey mine = private_key(priv);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!mine || !theirs) return std::unexpected(openssl_error("X25519 载入密钥失败"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::unexpected(openssl_error("X25519 密钥协商失败"));
  return out;
}

std::expected<std::pair<Key32, Key32>, std::string> x25519_generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return std::unexpected(openssl_error("X25519 生成密钥失败"));
  Pkey k(raw);
  Key32 priv{};
  std::size_t len = priv.size();
  if (EVP_PKEY_get_raw_private_key(k.get(), priv.data(), &len) != 1 || len != priv.size())
    return std::unexpected(openssl_error("X25519 读取私钥失败"));
  auto pub = raw_public(k.get());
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
  EVP_DigestInit_ex2(ctx.get(), blake2s_md(), nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> ipad{}, opad{};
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
  Key32 prk{};
  auto r = hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, prk);
  if (!r) return std::unexpected(r.error());
  return prk;
}

std::expected<void, std::string> hkdf_sha256_expand(std::span<const std::uint8_t> prk,
                                                    std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  return hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, info, out);
}

}  // namespace qf::mesh0
