/*
 * Turns raw console bytes into UTF-8 text and splits text into white-space-separated words. The
 * pieces from split_white are views into its argument, so that text must outlive them.
 */
#include "client/tunnel/console_output.hpp"

#include "mesh0/base/text.hpp"
#include "platform/oem_text.hpp"

namespace qf::client {

std::string decode_console_output(std::string_view bytes) {
  // Valid UTF-8 is passed through first, so OEM conversion is tried only on bytes that cannot be
  // UTF-8.
  if (mesh0::utf8_valid(bytes)) return std::string(bytes);
  auto oem = platform::oem_to_utf8(bytes);
  if (!oem.empty()) return oem;
  return mesh0::utf8_lossy(bytes);
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < text.size()) {
    std::size_t at = i;
    // utf8_next advances i past one whole code point, while at keeps where that point began, so
    // multi-byte spaces split words too.
    bool space = mesh0::is_unicode_space(mesh0::utf8_next(text, i));
    if (space && in_token) out.push_back(text.substr(start, at - start));
    if (!space && !in_token) start = at;
    in_token = !space;
  }
  if (in_token) out.push_back(text.substr(start));
  return out;
}

}  // namespace qf::client
