/*
 * Seals and opens the AES-256-GCM envelopes of controller calls and builds those calls on
 * api_post. A call seals its compact JSON body with a key derived from the key string, posts the
 * sealed message, then opens the enveloped reply with the same key and parses it as bounded JSON.
 * Derived keys sit in WipedKey, so they are zeroed when a function leaves. Sealing and opening
 * faults become ApiErrors with code "crypto"; errors from api_post pass through unchanged.
 */
#include "client/core/envelope.hpp"

#include "client/core/json_strict.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <utility>

namespace qf::client {
namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Zeroes the derived key in its destructor, so every return of envelope_seal and envelope_open,
// early error returns included, wipes it.
struct WipedKey {
  EnvelopeKey key;
  ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// AES-256-GCM; returns ciphertext ‖ tag, or nothing on failure.
std::optional<Bytes> gcm_encrypt(const EnvelopeKey& key, const Bytes& nonce, std::span<const std::uint8_t> pt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM adds no padding, so the output is as long as the plaintext plus the 16-byte tag, which is
  // written right after the last ciphertext byte.
  Bytes out(pt.size() + kTagLen);
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + len + tail) != 1)
    return std::nullopt;
  // len + tail equals the plaintext length, so this keeps the ciphertext and the tag just
  // appended.
  out.resize(static_cast<std::size_t>(len + tail) + kTagLen);
  return out;
}

std::optional<Bytes> gcm_decrypt(const EnvelopeKey& key, const Bytes& nonce, const Bytes& ct, Bytes tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // One spare byte keeps the buffer non-empty even for an empty ciphertext.
  Bytes out(ct.size() + 1);
  int len = 0, tail = 0;
  // The tag is set before the final step, which checks it; a wrong key or any changed byte of
  // nonce, ciphertext or tag makes that step fail and the function return nothing.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// Status 0 because the fault arises locally, with no HTTP reply attached.
ApiError crypto_error(std::string message) { return {"crypto", std::move(message), 0}; }

// Steps shared by device calls and registration once the reply arrived. The
// envelope is dropped once opened, before its content is read.
std::expected<Json, ApiError> open_reply(Json reply, std::string_view key_string) {
  // Declared outside the block so that the decoded message is destroyed, and the reply already
  // cleared, before the plaintext is parsed.
  std::expected<std::string, std::string> plaintext;
  {
    auto message = encrypted_message_from_json(reply);
    reply = Json();
    if (!message) return std::unexpected(crypto_error("主控响应不是加密信封"));
    plaintext = envelope_open(*message, key_string);
  }
  if (!plaintext) return std::unexpected(crypto_error(plaintext.error()));
  // Every fault of the reader counts, not only syntax: a number that
  // overflows a double ("1e500") and nesting beyond the bound are refused too.
  auto value = json_parse_bounded(*plaintext);
  if (!value) return std::unexpected(crypto_error(fmt::format("响应不是 JSON:{}", value.error())));
  return std::move(*value);
}

}  // namespace

// A bare SHA-256 of the key string's bytes, with no salt or iteration, so equal strings always
// give equal keys.
EnvelopeKey envelope_key(std::string_view key_string) {
  EnvelopeKey key;
  SHA256(reinterpret_cast<const unsigned char*>(key_string.data()), key_string.size(), key.data());
  return key;
}

std::expected<EncryptedMessage, std::string> envelope_seal(std::span<const std::uint8_t> plaintext,
                                                           std::string_view key_string) {
  WipedKey key{envelope_key(key_string)};
  // A fresh random nonce per seal; if the random source fails, the seal fails rather than using
  // the zero-filled nonce.
  Bytes nonce(kNonceLen);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::unexpected(std::string("加密失败"));
  auto sealed = gcm_encrypt(key.key, nonce, plaintext);
  if (!sealed) return std::unexpected(std::string("加密失败"));
  if (sealed->size() < kTagLen) return std::unexpected(std::string("加密输出太短"));
  // The last 16 bytes are the tag and the rest, empty for an empty plaintext, is the ciphertext;
  // the three parts are Base64-encoded separately.
  auto split = sealed->end() - static_cast<std::ptrdiff_t>(kTagLen);
  return EncryptedMessage{base64_encode(nonce), base64_encode(std::span(sealed->begin(), split)),
                          base64_encode(std::span(split, sealed->end()))};
}

std::expected<EncryptedMessage, std::string> envelope_seal(std::string_view plaintext, std::string_view key_string) {
  return envelope_seal(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
                       key_string);
}

std::expected<std::string, std::string> envelope_open(const EncryptedMessage& message, std::string_view key_string) {
  WipedKey key{envelope_key(key_string)};
  // Fields are decoded in the order nonce, ciphertext, tag; the first fault is returned, prefixed
  // with that field's name.
  auto nonce = base64_decode(message.nonce);
  if (!nonce) return std::unexpected(fmt::format("nonce base64:{}", nonce.error()));
  auto ct = base64_decode(message.ciphertext);
  if (!ct) return std::unexpected(fmt::format("ciphertext base64:{}", ct.error()));
  auto tag = base64_decode(message.tag);
  if (!tag) return std::unexpected(fmt::format("tag base64:{}", tag.error()));
  // A nonce must decode to 12 bytes and a tag to 16; the ciphertext may have any length.
  if (nonce->size() != kNonceLen || tag->size() != kTagLen)
    return std::unexpected(std::string("信封格式不对(nonce/tag 长度)"));
  auto plain = gcm_decrypt(key.key, *nonce, *ct, *tag);
  if (!plain) return std::unexpected(std::string("解密失败:密钥不对或报文被改"));
  // The decrypted byte buffer is wiped once copied into the result.
  std::string text(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  // Authentic plaintext may still be invalid UTF-8; it fails with the offset that utf8_fault
  // reports.
  if (auto fault = utf8_fault(text); !fault.empty()) return std::unexpected(fmt::format("明文不是 UTF-8:{}", fault));
  return text;
}

std::expected<Json, ApiError> device_call(const ApiClient& client, std::string_view path, std::int64_t device_id,
                                          std::string_view key_string, const Json& body) {
  auto sealed = envelope_seal(json_compact(body), key_string);
  // A sealing fault ends the call before any request is made.
  if (!sealed) return std::unexpected(crypto_error(sealed.error()));
  auto reply = api_post(client, path, device_id, encrypted_message_to_json(*sealed));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reply is opened with the call's own key string.
  return open_reply(std::move(*reply), key_string);
}

std::expected<Json, ApiError> register_device(const ApiClient& client, std::string_view sid,
                                              std::string_view key_string, std::string_view device_name,
                                              std::string_view platform, std::string_view public_key) {
  // Only the device fields are sealed; sid goes beside the envelope in clear, and no device id is
  // passed to api_post.
  Json inner = {{"name", device_name}, {"platform", platform}, {"public_key", public_key}};
  auto sealed = envelope_seal(json_compact(inner), key_string);
  if (!sealed) return std::unexpected(crypto_error(sealed.error()));
  Json outer = {{"sid", sid}, {"body", encrypted_message_to_json(*sealed)}};
  auto reply = api_post(client, "devices/register", std::nullopt, outer);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return open_reply(std::move(*reply), key_string);
}

std::expected<Json, ApiError> api_connect(const ApiClient& client, std::int32_t device_id, std::string_view key_string,
                                          std::int32_t member_id) {
  Json caps = Json::array();
  // Capabilities are sent in kClientCaps order.
  for (auto cap : kClientCaps) caps.push_back(cap);
  Json body = {{"member_id", member_id}, {"client_version", kClientVersion}, {"client_caps", caps}};
  return device_call(client, "connect", device_id, key_string, body);
}

std::expected<Json, ApiError> api_map_add(const ApiClient& client, std::int32_t device_id, std::string_view key_string,
                                          std::string_view lan_addr, std::uint8_t prefix_len,
                                          std::string_view mesh_addr, std::int64_t ttl_secs, std::string_view note) {
  // prefix_len is a uint8_t, so its JSON value is a number from 0 to 255.
  Json body = {{"lan_addr", lan_addr},
               {"prefix_len", prefix_len},
               {"mesh_addr", mesh_addr},
               {"ttl_secs", ttl_secs},
               {"note", note}};
  return device_call(client, "maps/add", device_id, key_string, body);
}

std::expected<Json, ApiError> api_map_del(const ApiClient& client, std::int32_t device_id, std::string_view key_string,
                                          std::int32_t map_id) {
  return device_call(client, "maps/del", device_id, key_string, Json{{"id", map_id}});
}

}  // namespace qf::client
