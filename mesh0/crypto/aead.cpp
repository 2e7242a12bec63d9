#include "mesh0/crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <cstring>

#include "mesh0/base/byte_order.hpp"
#include "mesh0/crypto/sodium_ready.hpp"

namespace qf::mesh0 {
namespace {

// Messages up to kSodiumAeadMax bytes go to libsodium: one plain call
// without a context, which at these sizes costs less than OpenSSL's
// per-call set-up; longer ones go to OpenSSL, whose bulk cipher is faster
// (both measured side by side in bench/session_bench). For OpenSSL the
// cipher is fetched once. Each thread keeps one context for sealing and one
// for opening, each with the key it was last given: a packet under the same
// key (the common case: a run of packets of one session) only sets its
// nonce, and a new key re-keys the context.
constexpr std::size_t kSodiumAeadMax = 256;

// libsodium declares its buffers never null; an empty span may have no
// address, so it is given one that is never read.
std::uint8_t* some_address(std::span<std::uint8_t> s) {
  static std::uint8_t none;
  return s.empty() ? &none : s.data();
}
const std::uint8_t* some_address(std::span<const std::uint8_t> s) {
  static const std::uint8_t none = 0;
  return s.empty() ? &none : s.data();
}

const EVP_CIPHER* cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

struct KeyedCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 32> key{};
  bool keyed = false;
  KeyedCtx() = default;
  KeyedCtx(const KeyedCtx&) = delete;
  KeyedCtx& operator=(const KeyedCtx&) = delete;
  ~KeyedCtx() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_CTX_free(ctx);
  }
};

KeyedCtx& thread_ctx(bool seal) {
  thread_local KeyedCtx sealing, opening;
  return seal ? sealing : opening;
}

// The context ready for one packet under `key` and `nonce`, or nullptr.
EVP_CIPHER_CTX* ctx_for(bool seal, const std::uint8_t* key, const std::uint8_t* nonce) {
  KeyedCtx& k = thread_ctx(seal);
  if (k.ctx == nullptr || cipher() == nullptr) return nullptr;
  const bool same = k.keyed && CRYPTO_memcmp(k.key.data(), key, k.key.size()) == 0;
  auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  if (same ? init(k.ctx, nullptr, nullptr, nonce, nullptr) == 1 : init(k.ctx, cipher(), key, nonce, nullptr) == 1) {
    if (!same) std::memcpy(k.key.data(), key, k.key.size());
    k.keyed = true;
    return k.ctx;
  }
  k.keyed = false;
  return nullptr;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::array<std::uint8_t, 12> aead_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  store_be64(n.data() + 4, counter);
  return n;
}

bool chacha20poly1305_encrypt(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                              std::span<std::uint8_t> inout, std::uint8_t* tag) {
  if (inout.size() <= kSodiumAeadMax && sodium_ready()) {
    unsigned long long tag_len = 0;
    return crypto_aead_chacha20poly1305_ietf_encrypt_detached(some_address(inout), tag, &tag_len, some_address(inout),
                                                              inout.size(), some_address(ad), ad.size(), nullptr, nonce,
                                                              key) == 0;
  }
  if (!fits_int(ad.size()) || !fits_int(inout.size())) return false;
  EVP_CIPHER_CTX* ctx = ctx_for(true, key, nonce);
  int len = 0;
  if (ctx == nullptr) return false;
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  if (!inout.empty() && EVP_EncryptUpdate(ctx, inout.data(), &len, inout.data(), int(inout.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, inout.data() + inout.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagLen), tag) == 1;
}

bool chacha20poly1305_decrypt(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                              std::span<std::uint8_t> inout, const std::uint8_t* tag) {
  // libsodium checks the tag before it decrypts: a refused body is left as it came.
  if (inout.size() <= kSodiumAeadMax && sodium_ready())
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(some_address(inout), nullptr, some_address(inout),
                                                              inout.size(), tag, some_address(ad), ad.size(), nonce,
                                                              key) == 0;
  if (!fits_int(ad.size()) || !fits_int(inout.size())) return false;
  EVP_CIPHER_CTX* ctx = ctx_for(false, key, nonce);
  int len = 0;
  if (ctx == nullptr) return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  if (!inout.empty() && EVP_DecryptUpdate(ctx, inout.data(), &len, inout.data(), int(inout.size())) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagLen), const_cast<std::uint8_t*>(tag)) != 1)
    return false;
  return EVP_DecryptFinal_ex(ctx, inout.data() + inout.size(), &len) == 1;
}

std::expected<AeadTag, SessionError> aead_seal(const Key32& key, std::uint64_t counter,
                                               std::span<const std::uint8_t> ad, std::span<std::uint8_t> inout) {
  AeadTag tag{};
  auto nonce = aead_nonce(counter);
  if (!chacha20poly1305_encrypt(key.data(), nonce.data(), ad, inout, tag.data()))
    return std::unexpected(SessionError::seal("AEAD 加密失败(报文过长?)"));
  return tag;
}

std::expected<void, SessionError> aead_open(const Key32& key, std::uint64_t counter, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& out) {
  if (sealed.size() < kAeadTagLen) {
    out.clear();
    return std::unexpected(SessionError::integrity());
  }
  const std::size_t ct_len = sealed.size() - kAeadTagLen;
  const std::size_t at = out.size();
  out.insert(out.end(), sealed.begin(), sealed.begin() + ct_len);
  auto nonce = aead_nonce(counter);
  std::span<std::uint8_t> body(out.data() + at, ct_len);
  if (!chacha20poly1305_decrypt(key.data(), nonce.data(), ad, body, sealed.data() + ct_len)) {
    secure_wipe(body);
    out.clear();
    return std::unexpected(SessionError::integrity());
  }
  return {};
}

}  // namespace qf::mesh0
