// Mesh keys as text: X25519 keys are written as standard padded base64 (44
// characters for 32 bytes) and read back strictly.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh0/crypto/secret.hpp"
#include "mesh0/crypto/session_error.hpp"

namespace qf::mesh0 {

std::string key_to_base64(std::span<const std::uint8_t> bytes);

// Strict standard base64: length a multiple of 4, "=" only as the last one or
// two characters, the standard alphabet, zero leftover bits.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

// Trims surrounding (Unicode) white space, decodes strictly, requires 32 bytes.
std::expected<Key32, SessionError> key_from_base64(std::string_view text);
// The entry point for a stored device key: exactly key_from_base64.
std::expected<Key32, SessionError> key_decode(std::string_view text);
// A peer's public key from the configuration: BadKey texts get the prefix
// "对端公钥".
std::expected<Key32, SessionError> key_parse(std::string_view text);

// A fresh X25519 key pair as (public key text, private key text).
std::expected<std::pair<std::string, std::string>, SessionError> keypair_generate();
std::expected<Key32, SessionError> public_key_from_private(const Key32& private_key);

}  // namespace qf::mesh0
