#pragma once
// Small text helpers of the node configuration: UTF-8 checks, Unicode
// white-space trimming, quoting for messages and the strict IPv4 text form.

#include "mesh0/base/ipv4_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::mesh0 {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Decodes the code point at `s[i]` and advances `i`; an ill-formed byte
// decodes as U+FFFD and advances by one.
char32_t utf8_next(std::string_view s, std::size_t& i);

// True for the characters of the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// `s` between double quotes, with \" \\ \t \r \n \0 and \u{hex} escapes for
// other control, invisible and combining characters.
std::string quote_text(std::string_view s);

// Four decimal numbers 0-255 joined by dots, no leading zeros, nothing else
// (ipv4_parse and ipv4_text come with it).
inline bool is_ipv4_text(std::string_view s) { return ipv4_parse(s).has_value(); }

// A decimal number with an optional leading "+" and at most `max`; nothing
// else (no sign "-", no spaces, at least one digit).
std::optional<std::uint32_t> decimal_parse(std::string_view s, std::uint32_t max);

}  // namespace qf::mesh0
