#pragma once
// Text of what a console tool printed.

#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

// UTF-8 when the bytes are valid UTF-8; otherwise converted from the
// console's OEM code page; when that yields nothing, UTF-8 with every invalid
// sequence replaced by U+FFFD. Never fails.
std::string decode_console_output(std::string_view bytes);

// `text` split at runs of Unicode white space, without empty pieces.
std::vector<std::string_view> split_white(std::string_view text);

}  // namespace qf::client
