/*
 * Turns arbitrary bytes into valid UTF-8 and trims Unicode white space from valid UTF-8 text.
 * valid_sequence is the shared decoder. It checks the one sequence at the start of a view against
 * strict byte ranges, which rule out overlong forms, surrogates and values above U+10FFFF, and it
 * reports how long an invalid prefix is. utf8_lossy replaces each invalid prefix with a single
 * replacement character. trim_unicode_space combines valid_sequence with code_point to test the
 * character at each end.
 */
#include "mesh0/mesh0/console_text.hpp"

#include <cstdint>

namespace qf::mesh0 {
namespace {

// Written once for each maximal invalid subpart that valid_sequence reports.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when there
// is none; then `bad_len` is the length of the maximal invalid subpart, which
// becomes one U+FFFD.
std::size_t valid_sequence(std::string_view s, std::size_t& bad_len) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c = b(0);
  // A byte that cannot start any sequence (0x80..0xC1, 0xF5..0xFF) is therefore replaced on its
  // own.
  bad_len = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // lo and hi narrow only the second byte's range: E0 needs A0..BF, ED needs 80..9F, F0 needs
  // 90..BF, and F4 needs 80..8F.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // bad_len grows with each good continuation byte. For E2 82 'A', bad_len reaches 2 and then 'A'
  // fails, so both bytes become one replacement and 'A' is kept.
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    std::uint8_t x = b(i);
    bool ok = i == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return 0;
    bad_len = i + 1;
  }
  return need;
}

// Code point of the valid sequence at the start of `s` with length `n`.
std::uint32_t code_point(std::string_view s, std::size_t n) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i])); };
  if (n == 1) return b(0);
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n = 2, 3, 4. For E4 B8 AD:
  // 0x4, then 0x138, then 0x4E2D.
  std::uint32_t cp = b(0) & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) cp = cp << 6 | (b(i) & 0x3F);
  return cp;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // The output can outgrow the reserve, because each replacement adds three bytes where the
    // input may have had only one.
    std::size_t bad = 1;
    std::size_t n = valid_sequence(bytes, bad);
    if (n == 0) {
      out += kReplacement;
      bytes.remove_prefix(bad);
      continue;
    }
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t bad;
    std::size_t n = valid_sequence(text, bad);
    // Leading trimming also stops at invalid bytes, which are kept.
    if (n == 0 || !is_unicode_space(code_point(text, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    auto tail = text.substr(start);
    std::size_t bad;
    std::size_t n = valid_sequence(tail, bad);
    // The tail must decode as exactly one sequence. For text ending E3 80 80, start moves back
    // twice, the code point is 0x3000, and three bytes are removed.
    if (n != tail.size() || !is_unicode_space(code_point(tail, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace qf::mesh0
