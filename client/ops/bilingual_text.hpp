#pragma once
// Texts shown in two languages: the Chinese text, " / ", the English text.

#include <string>
#include <string_view>

namespace qf::client {

inline std::string bilingual_text(std::string_view chinese, std::string_view english) {
  std::string out;
  out.reserve(chinese.size() + 3 + english.size());
  out.append(chinese).append(" / ").append(english);
  return out;
}

}  // namespace qf::client
