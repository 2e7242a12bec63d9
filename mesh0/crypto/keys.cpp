/*
 * Converts X25519 keys between bytes and base64 text, with strict decoding and error texts in this
 * layer's own wording. base64_decode_strict checks length and padding itself and leaves the
 * alphabet and leftover-bit checks to base64_decode, mapping its errors to messages.
 * key_from_base64 adds trimming and the 32-byte rule, and the other entry points wrap it.
 */
#include "mesh0/crypto/keys.hpp"

#include <fmt/format.h>

#include "mesh0/base/base64.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/crypto/crypto.hpp"
#include "mesh0/crypto/noise_ik.hpp"

namespace qf::mesh0 {
namespace {

// A byte shown as a character in single quotes, escaped when not printable.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  if (c >= 0xa1 && c != 0xad) {  // a Latin-1 letter or sign, written as UTF-8
    char utf8[3] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f)), 0};
    return fmt::format("'{}'", utf8);
  }
  return fmt::format("'\\u{{{:x}}}'", c);
}

}  // namespace

std::string key_to_base64(std::span<const std::uint8_t> b) { return base64_encode(b); }

// Strict Base64 with this layer's own wording: the length and the padding
// are looked at before any symbol.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view t) {
  // Empty text decodes to no bytes, which key_from_base64 then rejects by length.
  if (t.empty()) return std::vector<std::uint8_t>{};
  if (t.size() % 4 != 0) return std::unexpected(fmt::format("base64 长度 {} 不是 4 的倍数", t.size()));
  std::size_t n = t.size();
  // Strips at most two trailing '=', then rejects any '=' left before them: QQ== keeps 2 symbols,
  // Q=Q= is rejected.
  if (t[n - 1] == '=') n -= (t[n - 2] == '=') ? 2 : 1;
  if (t.substr(0, n).find('=') != std::string_view::npos)
    return std::unexpected(std::string("填充字符 '=' 只能出现在末尾,且最多两个"));
  auto bytes = base64_decode(t);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == Base64Error::Kind::LastSymbol)
    return std::unexpected(std::string("非规范 base64 编码(尾部填充比特不为零)"));
  return std::unexpected(fmt::format("含非法 base64 字符 {}", quoted_char(bytes.error().byte)));
}

std::expected<Key32, SessionError> key_from_base64(std::string_view text) {
  auto bytes = base64_decode_strict(trim(text));
  if (!bytes) return std::unexpected(SessionError::bad_key(bytes.error()));
  if (bytes->size() != kKeyLen) {
    std::size_t len = bytes->size();
    // The decoded bytes are wiped on both the wrong-length and the success path.
    secure_wipe(*bytes);
    return std::unexpected(SessionError::bad_key(fmt::format("解出 {} 字节,应为 32 字节", len)));
  }
  Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  secure_wipe(*bytes);
  return key;
}

std::expected<Key32, SessionError> key_decode(std::string_view text) { return key_from_base64(text); }

std::expected<Key32, SessionError> key_parse(std::string_view text) {
  auto key = key_from_base64(text);
  // Only BadKey errors get the prefix; other kinds pass through unchanged.
  if (!key && key.error().kind == SessionError::Kind::BadKey)
    return std::unexpected(SessionError::bad_key("对端公钥" + key.error().text));
  return key;
}

std::expected<std::pair<std::string, std::string>, SessionError> keypair_generate() {
  if (auto ok = noise_protocol_check(kNoiseProtocolName); !ok)
    return std::unexpected(SessionError::noise_params(fmt::format("{} 解析失败:{}", kNoiseProtocolName, ok.error())));
  auto kp = x25519_generate();
  if (!kp) return std::unexpected(SessionError::handshake(fmt::format("生成密钥对失败:{}", kp.error())));
  auto& [priv, pub] = *kp;
  // The pair holds the public text first, then the private; the raw private key is wiped once
  // encoded.
  std::pair<std::string, std::string> texts{key_to_base64(pub), key_to_base64(priv)};
  secure_wipe(priv.data(), priv.size());
  return texts;
}

std::expected<Key32, SessionError> public_key_from_private(const Key32& private_key) {
  auto pub = x25519_public_from_private(private_key);
  if (!pub) return std::unexpected(SessionError::bad_key(fmt::format("公钥计算失败:{}", pub.error())));
  return *pub;
}

}  // namespace qf::mesh0
