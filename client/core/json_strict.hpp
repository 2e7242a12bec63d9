#pragma once
// JSON readers for text from outside. Both refuse nesting deeper than a fixed
// bound (deeper values would exhaust the stack of every later copy or print
// of them) and anything but white space after the value. The strict one, for
// files we keep, also refuses a byte-order mark and a member named twice.

#include "client/core/json_text.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qf::client {

// Objects and arrays inside one another, the outermost one counted.
inline constexpr std::size_t kJsonMaxDepth = 64;

// The value, or the first fault's text.
std::expected<Json, std::string> json_parse_strict(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Only the nesting bound: a member named twice keeps its last value and a
// leading byte-order mark is skipped, as the JSON library does. For replies.
std::expected<Json, std::string> json_parse_bounded(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

}  // namespace qf::client
