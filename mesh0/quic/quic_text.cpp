#include "mesh0/quic/quic_text.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200a) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the code point starting at `i`; its length in `len` (1 for a byte
// that starts no valid sequence, decoded as U+FFFD so it never trims).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xfffd;
  }
  char32_t c = n == 1 ? b : b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  len = n;
  return c;
}

// Start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = text.size(), len = 0;
  while (begin < end && is_white_space(decode_at(text, begin, len))) begin += len;
  while (end > begin) {
    const std::size_t at = start_before(text, end);
    if (!is_white_space(decode_at(text, at, len)) || at + len != end) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    const char32_t c = decode_at(text, i, len);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(i, len));
    }
  }
  out += '"';
  return out;
}

}  // namespace qf::mesh0
