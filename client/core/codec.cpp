#include "client/core/codec.hpp"

#include <fmt/format.h>

#include <array>

namespace qf::client {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as a quoted character the way a debug print of it reads:
// printable ASCII as itself, quotes and backslashes escaped, the rest escaped.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  if (c >= 0xA0 && c != 0xAD) {  // Latin-1 printable, written as UTF-8
    char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    return fmt::format("'{}'", std::string_view(utf8, 2));
  }
  return fmt::format("'\\u{{{:x}}}'", c);
}

constexpr std::array<std::uint8_t, 256> make_b64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kB64Table = make_b64_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

void append_quad(Bytes& out, const std::uint8_t m[4], std::size_t n_bytes) {
  std::uint32_t v =
      (std::uint32_t{m[0]} << 18) | (std::uint32_t{m[1]} << 12) | (std::uint32_t{m[2]} << 6) | std::uint32_t{m[3]};
  for (std::size_t i = 0; i < n_bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * i)));
}

// Decodes the last quad (1 to 4 symbols, padding allowed) starting at `base`.
std::expected<void, std::string> decode_suffix(std::string_view in, std::size_t base, Bytes& out) {
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t n_morsels = 0, n_pad = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = 0; base + i < in.size(); ++i) {
    auto b = static_cast<unsigned char>(in[base + i]);
    if (b == kPad) {
      if (i < 2) return std::unexpected(invalid_symbol(base + i, b));
      if (n_pad == 0) first_pad = i;
      ++n_pad;
      continue;
    }
    if (n_pad > 0) return std::unexpected(invalid_symbol(base + first_pad, kPad));
    last_symbol = b;
    if (kB64Table[b] == kInvalid) return std::unexpected(invalid_symbol(base + i, b));
    morsels[n_morsels++] = kB64Table[b];
  }
  if (!in.empty() && n_morsels < 2) return std::unexpected(fmt::format("Invalid input length: {}", base + n_morsels));
  if ((n_pad + n_morsels) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  std::size_t n_bytes = n_morsels * 6 / 8;
  std::uint32_t v = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  std::uint32_t unused = n_bytes == 0 ? ~0u : (~0u >> (n_bytes * 8));
  if (n_morsels > 0 && (v & unused) != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, base + n_morsels - 1));
  append_quad(out, morsels, n_bytes);
  return {};
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    std::size_t bad = hi < 0 ? i : (lo < 0 ? i + 1 : text.size());
    if (bad < text.size())
      return std::unexpected(
          fmt::format("Invalid character {} at position {}", quoted_char(static_cast<unsigned char>(text[bad])), bad));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (n > 1) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kB64Alphabet[(v >> (18 - 6 * k)) & 0x3F] : kPad);
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view in) {
  std::size_t rem = in.size() % 4;
  if (rem == 1) {
    auto last = static_cast<unsigned char>(in.back());
    if (last != kPad && kB64Table[last] == kInvalid) return std::unexpected(invalid_symbol(in.size() - 1, last));
  }
  std::size_t body = in.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;
  Bytes out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t q = 0; q < body; q += 4) {
    std::uint8_t m[4];
    for (std::size_t k = 0; k < 4; ++k) {
      auto b = static_cast<unsigned char>(in[q + k]);
      if (kB64Table[b] == kInvalid) return std::unexpected(invalid_symbol(q + k, b));
      m[k] = kB64Table[b];
    }
    append_quad(out, m, 3);
  }
  if (auto r = decode_suffix(in, body, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace qf::client

namespace qf::client {
namespace {

// The UTF-8 sequence at `i`: its length when valid; otherwise the length of
// its longest valid prefix (at least 1) with `valid` false and `incomplete`
// true when the text ends inside it.
struct Utf8Step {
  std::size_t len;
  bool valid;
  bool incomplete;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true, false};
  std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
  if (need == 0) return {1, false, false};
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    auto n = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1 && c == 0xE0) lo = 0xA0;
    if (k == 1 && c == 0xED) hi = 0x9F;
    if (k == 1 && c == 0xF0) lo = 0x90;
    if (k == 1 && c == 0xF4) hi = 0x8F;
    if (n < lo || n > hi) return {k, false, false};
  }
  return {need + 1, true, false};
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto step = utf8_step(s, i);
  return step.valid ? step.len : 0;
}

// Decodes the code point of a valid sequence of `len` bytes at `i`.
char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto step = utf8_step(text, i);
    if (step.valid) out.append(text.substr(i, step.len));
    else out += "\xEF\xBF\xBD";
    i += step.len;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = utf8_sequence_length(text, begin);
    if (len == 0 || !is_unicode_space(code_point(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = utf8_sequence_length(text, start);
    if (len != end - start || !is_unicode_space(code_point(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto step = utf8_step(text, i);
    if (step.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!step.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, i);
    i += step.len;
  }
  return {};
}

}  // namespace qf::client
