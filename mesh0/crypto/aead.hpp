// ChaCha20-Poly1305 (RFC 8439) as mesh0 uses it: the nonce is 4 zero bytes
// followed by the 64-bit packet counter, big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mesh0/crypto/secret.hpp"
#include "mesh0/crypto/session_error.hpp"

namespace qf::mesh0 {

inline constexpr std::size_t kAeadTagLen = 16;
using AeadTag = std::array<std::uint8_t, kAeadTagLen>;

std::array<std::uint8_t, 12> aead_nonce(std::uint64_t counter);

// Encrypts `inout` in place and returns the tag.
std::expected<AeadTag, SessionError> aead_seal(const Key32& key, std::uint64_t counter,
                                               std::span<const std::uint8_t> ad, std::span<std::uint8_t> inout);

// `sealed` is ciphertext followed by the tag. The plaintext is appended to
// `out`; on failure `out` is emptied and the result is Integrity.
std::expected<void, SessionError> aead_open(const Key32& key, std::uint64_t counter, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& out);

// General forms with a caller-chosen 12-byte nonce (the handshake uses them).
// A refused `inout` may hold partly decrypted bytes: the caller wipes it.
bool chacha20poly1305_encrypt(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                              std::span<std::uint8_t> inout, std::uint8_t* tag);
bool chacha20poly1305_decrypt(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                              std::span<std::uint8_t> inout, const std::uint8_t* tag);

}  // namespace qf::mesh0
