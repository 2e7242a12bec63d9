#pragma once
// The text helpers every part shares: UTF-8 checks and repair, Unicode and
// ASCII white-space trimming, quoting for messages and logs, the strict IPv4
// text form and bounded decimals.

#include "mesh0/base/ipv4_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::mesh0 {

// The UTF-8 sequence starting at `s[i]`: its length when well-formed (no
// overlong forms, no surrogates, nothing above U+10FFFF); otherwise the length
// of its longest well-formed prefix (at least 1) with `valid` false, and
// `incomplete` true when the text ends inside it.
struct Utf8Step {
  std::size_t len;
  bool valid;
  bool incomplete;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

// True when `s` is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// `s` with each ill-formed sequence (its longest well-formed prefix, or one
// byte) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

// Decodes the code point at `s[i]` and advances `i`; an ill-formed byte
// decodes as U+FFFD and advances by one.
char32_t utf8_next(std::string_view s, std::size_t& i);

// True for the characters of the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without leading and trailing Unicode white space; an ill-formed
// sequence is never white space.
std::string_view trim(std::string_view s);

// `s` without leading and trailing ASCII white space (" \t\r\n\v\f").
std::string_view trim_ascii(std::string_view s);

// `s` between double quotes, with \" \\ \t \r \n \0 and \u{hex} escapes for
// other control, invisible and combining characters; an ill-formed sequence
// shows as U+FFFD.
std::string quote_text(std::string_view s);

// Four decimal numbers 0-255 joined by dots, no leading zeros, nothing else
// (ipv4_parse and ipv4_text come with it).
inline bool is_ipv4_text(std::string_view s) { return ipv4_parse(s).has_value(); }

// A decimal number with an optional leading "+" and at most `max`; nothing
// else (no sign "-", no spaces, at least one digit).
std::optional<std::uint32_t> decimal_parse(std::string_view s, std::uint32_t max);

}  // namespace qf::mesh0
