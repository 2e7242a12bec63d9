// The primitives of the handshake: X25519 and HMAC-SHA256 (for HKDF) from
// libsodium, whose calls need no per-call key objects; BLAKE2s-256 (fetched
// once) and secure random bytes from OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>

#include "mesh0/crypto/secret.hpp"

namespace qf::mesh0 {

// Fills `out` from the operating system's secure random source.
bool random_bytes(std::span<std::uint8_t> out);

std::expected<Key32, std::string> x25519_public_from_private(const Key32& priv);
// Fails on a low-order peer key (all-zero shared secret).
std::expected<Key32, std::string> x25519_shared(const Key32& priv, const Key32& peer_pub);
// A fresh key pair: (private, public).
std::expected<std::pair<Key32, Key32>, std::string> x25519_generate();

// BLAKE2s-256 over the concatenation of the parts.
Key32 blake2s256(std::initializer_list<std::span<const std::uint8_t>> parts);
// HMAC (RFC 2104) with BLAKE2s-256; key at most 64 bytes.
Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);

// SipHash-2-4 of `data` under a 16-byte key: a short keyed fingerprint, for
// tables whose keys a stranger must not be able to predict or collide.
using ShortHashKey = std::array<std::uint8_t, 16>;
std::uint64_t short_hash(const ShortHashKey& key, std::span<const std::uint8_t> data);

// HKDF-SHA256 (RFC 5869) in its two steps.
std::expected<Key32, std::string> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> ikm);
std::expected<void, std::string> hkdf_sha256_expand(std::span<const std::uint8_t> prk,
                                                    std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace qf::mesh0
