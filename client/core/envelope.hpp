#pragma once
// The AES-256-GCM envelope of device calls and the calls made in it.
//
// Key: SHA-256 of the key string (the hex of the SRP secret at registration,
// the device token afterwards). Each envelope gets a fresh random 12-byte
// nonce; no associated data.

#include "client/core/api_client.hpp"
#include "client/core/codec.hpp"
#include "client/core/records.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qf::client {

inline constexpr std::string_view kClientVersion = "0.1.0";
inline constexpr std::array<std::string_view, 4> kClientCaps = {"maps", "tuning", "dns-takeover", "ext-passthrough"};

using EnvelopeKey = std::array<std::uint8_t, 32>;

EnvelopeKey envelope_key(std::string_view key_string);

std::expected<EncryptedMessage, std::string> envelope_seal(std::span<const std::uint8_t> plaintext,
                                                           std::string_view key_string);
std::expected<EncryptedMessage, std::string> envelope_seal(std::string_view plaintext, std::string_view key_string);

// The plaintext (checked to be UTF-8) or the first fault's text.
std::expected<std::string, std::string> envelope_open(const EncryptedMessage& message, std::string_view key_string);

// Seals `body` (compact, sorted keys), posts it with the device header and
// opens the enveloped reply.
std::expected<Json, ApiError> device_call(const ApiClient& client, std::string_view path, std::int64_t device_id,
                                          std::string_view key_string, const Json& body);

// Registration: {"body": envelope of {"name","platform","public_key"}, "sid"}.
std::expected<Json, ApiError> register_device(const ApiClient& client, std::string_view sid,
                                              std::string_view key_string, std::string_view device_name,
                                              std::string_view platform, std::string_view public_key);

std::expected<Json, ApiError> api_connect(const ApiClient& client, std::int32_t device_id, std::string_view key_string,
                                          std::int32_t member_id);

std::expected<Json, ApiError> api_map_add(const ApiClient& client, std::int32_t device_id, std::string_view key_string,
                                          std::string_view lan_addr, std::uint8_t prefix_len,
                                          std::string_view mesh_addr, std::int64_t ttl_secs, std::string_view note);

std::expected<Json, ApiError> api_map_del(const ApiClient& client, std::int32_t device_id, std::string_view key_string,
                                          std::int32_t map_id);

}  // namespace qf::client
