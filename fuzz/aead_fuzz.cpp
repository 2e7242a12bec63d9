// ChaCha20-Poly1305 as mesh0 seals and opens (libsodium for short
// messages, OpenSSL beyond) against libsodium's: the same ciphertext and
// tag for any key, nonce, associated data and message; what we seal opens;
// the input itself, taken as a sealed message with a tag, opens here exactly
// when it opens there, to the same plaintext.
// Input: key (32) | nonce (12) | associated-data length (1) | ad | message.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/crypto/aead.hpp"

using namespace qf::mesh0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 45 || sodium_init() < 0) return 0;
  const std::uint8_t* key = data;
  const std::uint8_t* nonce = data + 32;
  const std::size_t ad_len = std::min<std::size_t>(data[44], size - 45);
  std::span<const std::uint8_t> ad(data + 45, ad_len);
  std::span<const std::uint8_t> msg(data + 45 + ad_len, size - 45 - ad_len);

  // libsodium declares its buffers never null: one spare byte keeps an empty
  // message's buffer addressed.
  std::vector<std::uint8_t> ours(msg.begin(), msg.end()), theirs(msg.size() + 1);
  std::uint8_t our_tag[16], their_tag[16];
  QF_FUZZ_CHECK(chacha20poly1305_encrypt(key, nonce, ad, ours, our_tag));
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(theirs.data(), their_tag, &tag_len, msg.data(), msg.size(),
                                                     ad.data(), ad.size(), nullptr, nonce, key);
  theirs.pop_back();
  QF_FUZZ_CHECK(ours == theirs);
  QF_FUZZ_CHECK(std::memcmp(our_tag, their_tag, 16) == 0);
  QF_FUZZ_CHECK(chacha20poly1305_decrypt(key, nonce, ad, ours, our_tag));
  QF_FUZZ_CHECK(std::equal(ours.begin(), ours.end(), msg.begin(), msg.end()));

  if (msg.size() < 16) return 0;
  const std::size_t body = msg.size() - 16;
  std::vector<std::uint8_t> here(msg.begin(), msg.begin() + body), there(body + 1);
  const bool opened_here = chacha20poly1305_decrypt(key, nonce, ad, here, msg.data() + body);
  const bool opened_there =
      crypto_aead_chacha20poly1305_ietf_decrypt_detached(there.data(), nullptr, msg.data(), body, msg.data() + body,
                                                         ad.data(), ad.size(), nonce, key) == 0;
  QF_FUZZ_CHECK(opened_here == opened_there);
  there.pop_back();
  if (opened_here) QF_FUZZ_CHECK(here == there);
  return 0;
}
