/*
 * Implements UTF-8 scanning and repair, white-space trimming, quoting and bounded decimal parsing.
 * utf8_step is the one validator: utf8_valid, utf8_next and utf8_lossy all go through it, so its
 * byte-range rules decide what every helper treats as ill-formed. utf8_next feeds trim and
 * quote_text one code point at a time and turns a bad byte into U+FFFD, advancing one byte.
 * utf8_lossy instead skips the whole longest well-formed prefix per replacement, so E2 82 at the
 * end of text gives one U+FFFD there but two through utf8_next.
 */
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <array>

namespace qf::mesh0 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of a well-formed sequence starting at s[i], or 0.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  const Utf8Step step = utf8_step(s, i);
  return step.valid ? step.len : 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

struct Range {
  char32_t lo, hi;
};

// Characters shown escaped in quoted texts besides the control characters:
// format characters, line and paragraph separators, common combining marks,
// private use and noncharacters.
constexpr std::array kEscapedRanges{
    Range{0x00AD, 0x00AD},   Range{0x0300, 0x036F},    Range{0x0483, 0x0489}, Range{0x0591, 0x05BD},
    Range{0x0600, 0x0605},   Range{0x061C, 0x061C},    Range{0x06DD, 0x06DD}, Range{0x070F, 0x070F},
    Range{0x180E, 0x180E},   Range{0x1AB0, 0x1AFF},    Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200F},
    Range{0x2028, 0x202E},   Range{0x2060, 0x206F},    Range{0x20D0, 0x20FF}, Range{0x302A, 0x302F},
    Range{0x3099, 0x309A},   Range{0xD800, 0xDFFF},    Range{0xE000, 0xF8FF}, Range{0xFE00, 0xFE0F},
    Range{0xFE20, 0xFE2F},   Range{0xFEFF, 0xFEFF},    Range{0xFFF0, 0xFFFB}, Range{0xFFFE, 0xFFFF},
    Range{0xE0000, 0xE0FFF}, Range{0xF0000, 0x10FFFF},
};

bool shown_escaped(char32_t c) {
  // C0 controls, DEL and the C1 controls 0x80..0x9F are always escaped, before the range table is
  // searched.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  for (auto r : kEscapedRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true, false};
  // C0, C1, F5..FF and bare continuation bytes 80..BF get need 0, so each is one invalid byte.
  std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
  if (need == 0) return {1, false, false};
  for (std::size_t k = 1; k <= need; ++k) {
    // The length counts the lead byte and the continuations seen so far: E2 82 at the end returns
    // {2, false, true}.
    if (i + k >= s.size()) return {k, false, true};
    auto n = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1 && c == 0xE0) lo = 0xA0;  // overlong
    if (k == 1 && c == 0xED) hi = 0x9F;  // surrogate
    if (k == 1 && c == 0xF0) lo = 0x90;  // overlong
    if (k == 1 && c == 0xF4) hi = 0x8F;  // above U+10FFFF
    // Returning k leaves the offending byte for the next step: E2 41 gives {1, false, false}, and
    // 41 is then read as ASCII.
    if (n < lo || n > hi) return {k, false, false};
  }
  return {need + 1, true, false};
}

bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t utf8_next(std::string_view s, std::size_t& i) {
  std::size_t n = utf8_seq_len(s, i);
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t c = kReplacement;
  switch (n) {
    case 1: c = b(0); break;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    case 4: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    default: break;
  }
  // Advancing by one on an ill-formed byte keeps every caller's loop moving.
  i += n == 0 ? 1 : n;
  return c;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.len));
    } else {
      // Appends EF BF BD once for the whole ill-formed prefix, whose length step.len supplies.
      append_utf8(out, kReplacement);
    }
    i += step.len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(utf8_next(s, next))) break;
    begin = next;
  }
  // Starting end at begin makes an all-space string trim to an empty view.
  std::size_t end = begin;  // end of the last non-space character
  for (std::size_t i = begin; i < s.size();) {
    char32_t c = utf8_next(s, i);
    // i already points past c here, so end lands after the last non-space character.
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kWhite);
  // Empty or all-white input yields an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = utf8_next(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::uint32_t> decimal_parse(std::string_view s, std::uint32_t max) {
  // Only one leading "+" is dropped, so "++5" fails on the second "+".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v at most max (below 2^32) before the next multiply, so the
    // u64 cannot overflow; "300" with max 255 fails at its third digit, and leading zeros such as
    // "007" are accepted.
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace qf::mesh0
