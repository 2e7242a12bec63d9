#pragma once
// Small text helpers of the QUIC transport.

#include <string>
#include <string_view>

namespace qf::mesh0 {

// The text without white space (Unicode White_Space, UTF-8) at either end.
std::string_view trim_unicode_space(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters
// escaped (\", \\, \n, \r, \t, \0, otherwise \u{..}).
std::string debug_quoted(std::string_view text);

}  // namespace qf::mesh0
