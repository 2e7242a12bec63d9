/*
 * Seals and opens packet payloads with ChaCha20-Poly1305 through OpenSSL's EVP interface.
 * aead_seal and aead_open turn the 64-bit packet counter into a 12-byte nonce and call the encrypt
 * and decrypt helpers. The helpers reuse one cipher fetched for the whole process and one context
 * per thread, re-keyed on every call. Sealing encrypts `inout` in place and returns the tag.
 * Opening appends the plaintext to `out`; on any failure it wipes the decrypted bytes and clears
 * all of `out`.
 */
#include "mesh0/mesh0/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "mesh0/mesh0/byte_order.hpp"

namespace qf::mesh0 {
namespace {

// The cipher is fetched once; each thread keeps one context and re-keys it
// per packet, which is far cheaper than a fresh context.
const EVP_CIPHER* cipher() {
  // The static local is initialised once, in a thread-safe way. If the fetch yields null, every
  // encrypt and decrypt returns false instead of using it.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

EVP_CIPHER_CTX* thread_ctx() {
  // Each thread owns its own context, so no locking is needed; CtxFree releases it when the thread
  // exits.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// OpenSSL's update calls take int lengths, so longer spans are refused up front rather than
// truncated by the int casts below.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// The nonce is four zero bytes followed by the counter in big-endian order; counter 1 gives eleven
// zero bytes and then 0x01. A nonce must not repeat under one key, so a counter value must not be
// reused with the same key.
std::array<std::uint8_t, 12> aead_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  store_be64(n.data() + 4, counter);
  return n;
}

bool chacha20poly1305_encrypt(const std::uint8_t* key, const std::uint8_t* nonce,
                              std::span<const std::uint8_t> ad, std::span<std::uint8_t> inout,
                              std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = thread_ctx();
  int len = 0;
  if (ctx == nullptr || cipher() == nullptr || !fits_int(ad.size()) || !fits_int(inout.size()))
    return false;
  // Passing both key and nonce resets the reused context, so no state from the previous packet
  // carries over.
  if (EVP_EncryptInit_ex2(ctx, cipher(), key, nonce, nullptr) != 1) return false;
  // Associated data goes in with a null output buffer, so it is authenticated but not encrypted;
  // the call is skipped when the data is empty.
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1)
    return false;
  // Encryption runs in place; this stream cipher writes exactly as many bytes as it reads.
  if (!inout.empty() &&
      EVP_EncryptUpdate(ctx, inout.data(), &len, inout.data(), int(inout.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(ctx, inout.data() + inout.size(), &len) != 1) return false;
  // The tag can only be read after the final call has completed the computation.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagLen), tag) == 1;
}

bool chacha20poly1305_decrypt(const std::uint8_t* key, const std::uint8_t* nonce,
                              std::span<const std::uint8_t> ad, std::span<std::uint8_t> inout,
                              const std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = thread_ctx();
  int len = 0;
  if (ctx == nullptr || cipher() == nullptr || !fits_int(ad.size()) || !fits_int(inout.size()))
    return false;
  if (EVP_DecryptInit_ex2(ctx, cipher(), key, nonce, nullptr) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1)
    return false;
  // After this call `inout` holds plaintext that has not yet been authenticated.
  if (!inout.empty() &&
      EVP_DecryptUpdate(ctx, inout.data(), &len, inout.data(), int(inout.size())) != 1)
    return false;
  // The expected tag has to be set before the final call, which then compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagLen),
                          const_cast<std::uint8_t*>(tag)) != 1)
    return false;
  // The result is not 1 when the tag does not match, even though `inout` already holds the
  // decrypted bytes.
  return EVP_DecryptFinal_ex(ctx, inout.data() + inout.size(), &len) == 1;
}

std::expected<AeadTag, SessionError> aead_seal(const Key32& key, std::uint64_t counter,
                                               std::span<const std::uint8_t> ad,
                                               std::span<std::uint8_t> inout) {
  AeadTag tag{};
  auto nonce = aead_nonce(counter);
  if (!chacha20poly1305_encrypt(key.data(), nonce.data(), ad, inout, tag.data()))
    return std::unexpected(SessionError::seal("AEAD 加密失败(报文过长?)"));
  return tag;
}

std::expected<void, SessionError> aead_open(const Key32& key, std::uint64_t counter,
                                            std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> sealed,
                                            std::vector<std::uint8_t>& out) {
  // Input shorter than a tag cannot be authentic. As on every failure path, `out` is cleared
  // completely, including what it held before the call.
  if (sealed.size() < kAeadTagLen) {
    out.clear();
    return std::unexpected(SessionError::integrity());
  }
  const std::size_t ct_len = sealed.size() - kAeadTagLen;
  // Bytes already in `out` are kept; the ciphertext is copied after them and decrypted in place
  // there.
  const std::size_t at = out.size();
  out.insert(out.end(), sealed.begin(), sealed.begin() + ct_len);
  auto nonce = aead_nonce(counter);
  std::span<std::uint8_t> body(out.data() + at, ct_len);
  if (!chacha20poly1305_decrypt(key.data(), nonce.data(), ad, body, sealed.data() + ct_len)) {
    // The plaintext is wiped before clear(), because clear() drops the bytes without zeroing them.
    secure_wipe(body);
    out.clear();
    return std::unexpected(SessionError::integrity());
  }
  return {};
}

}  // namespace qf::mesh0
