// Outside text in a log line (a message, a quoted field, as the controller
// or a peer sent it): the formatted line holds no control character (C0,
// DEL, C1), so nothing can end it early or start a line of its own, and
// text without them, quotes or backslashes is written unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/log.hpp"

namespace {

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7f) return true;
    if (u == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string line = qf::log::format_line(qf::log::Level::Info, "qf_client::maps", text, {{"mesh_addr", text}});
  QF_FUZZ_CHECK(!has_control(line));
  const std::string escaped = qf::log::escape_controls(text);
  QF_FUZZ_CHECK(!has_control(escaped));
  if (!has_control(text)) QF_FUZZ_CHECK(escaped == text);
  if (!has_control(text) && text.find_first_of("\"\\") == std::string_view::npos)
    QF_FUZZ_CHECK(qf::log::quote_text(text) == "\"" + std::string(text) + "\"");
  return 0;
}
