// ChaCha20-Poly1305 (RFC 8439) for short messages in one pass: the one-time
// Poly1305 key (block 0) and the keystream of the next blocks come
// from a single four-block ChaCha20 run, four blocks side by side in vector
// lanes. A library call pays for the key block and the data blocks as
// separate runs plus its per-call set-up, which is most of the cost of a
// short packet. Longer messages go to the library (aead.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qf::mesh0 {

// Up to two blocks of data: beyond that the library is as fast on this
// kind of machine (measured in bench/session_bench).
inline constexpr std::size_t kShortAeadMax = 2 * 64;

// Both take `inout.size() <= kShortAeadMax` (callers check).
void short_aead_seal(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                     std::span<std::uint8_t> inout, std::uint8_t* tag);
// Checks the tag first and leaves `inout` untouched when it is wrong.
bool short_aead_open(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                     std::span<std::uint8_t> inout, const std::uint8_t* tag);

// Poly1305 of a message whose length is a multiple of 16 (for tests).
void poly1305_whole_blocks(const std::uint8_t* key, std::span<const std::uint8_t> message, std::uint8_t* tag);

// The 64-byte blocks `counter`..`counter + 3` of the ChaCha20 keystream.
void chacha20_four_blocks(const std::uint8_t* key, const std::uint8_t* nonce, std::uint32_t counter, std::uint8_t* out);

}  // namespace qf::mesh0
