#pragma once
// Text printed by console tools: lossy UTF-8 decoding and trimming.

#include <string>
#include <string_view>

namespace qf::mesh0 {

// `bytes` as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qf::mesh0
