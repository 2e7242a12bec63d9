#include "mesh0/crypto/keys.hpp"

#include <fmt/format.h>

#include "mesh0/crypto/crypto.hpp"
#include "mesh0/crypto/noise_ik.hpp"

namespace qf::mesh0 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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

// Length in bytes of a Unicode white-space character at the start of `s`
// (UTF-8), or 0.
std::size_t space_prefix(std::string_view s) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (u(0) == ' ' || (u(0) >= 0x09 && u(0) <= 0x0d)) return 1;
  if (s.size() >= 2 && u(0) == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (u(0) == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;  // U+1680
  if (u(0) == 0xe2 && u(1) == 0x80 && (u(2) <= 0x8a || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf))
    return 3;                                                  // U+2000..200A, 2028, 2029, 202F
  if (u(0) == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;  // U+205F
  if (u(0) == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t space_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string key_to_base64(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) v |= std::uint32_t(b[i + 1]) << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view t) {
  if (t.empty()) return std::vector<std::uint8_t>{};
  if (t.size() % 4 != 0) return std::unexpected(fmt::format("base64 长度 {} 不是 4 的倍数", t.size()));
  std::size_t n = t.size();
  if (t[n - 1] == '=') n -= (t[n - 2] == '=') ? 2 : 1;
  if (t.substr(0, n).find('=') != std::string_view::npos)
    return std::unexpected(std::string("填充字符 '=' 只能出现在末尾,且最多两个"));
  std::vector<std::uint8_t> out;
  out.reserve(n * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int v = sextet(static_cast<unsigned char>(t[i]));
    if (v < 0) {
      secure_wipe(out);
      return std::unexpected(fmt::format("含非法 base64 字符 {}", quoted_char(static_cast<unsigned char>(t[i]))));
    }
    acc = (acc << 6 | std::uint32_t(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    secure_wipe(out);
    return std::unexpected(std::string("非规范 base64 编码(尾部填充比特不为零)"));
  }
  acc = 0;
  return out;
}

std::expected<Key32, SessionError> key_from_base64(std::string_view text) {
  auto bytes = base64_decode_strict(trim_unicode(text));
  if (!bytes) return std::unexpected(SessionError::bad_key(bytes.error()));
  if (bytes->size() != kKeyLen) {
    std::size_t len = bytes->size();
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
