/*
 * Parses dotted IPv4 text into a host-order u32, one part at a time, and formats a u32 back as
 * four decimal parts.
 */
#include "mesh0/base/ipv4_text.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// One decimal part: 1..3 digits, no leading zero unless it is "0", at most 255.
bool parse_part(std::string_view part, std::uint32_t& out) {
  if (part.empty() || part.size() > 3) return false;
  // "0" passes but "01" fails; three digits can reach 999, which the range check below rejects.
  if (part.size() > 1 && part[0] == '0') return false;
  std::uint32_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 255) return false;
  out = v;
  return true;
}

}  // namespace

std::expected<std::uint32_t, std::string> ipv4_parse(std::string_view text) {
  std::uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    bool last = i == 3;
    // Parts 0..2 need a following dot and the last part must have none, so both "1.2.3" and
    // "1.2.3.4.5" fail here.
    if (last != (dot == std::string_view::npos)) return std::unexpected(std::string(kIpv4ParseError));
    std::string_view part = last ? text : text.substr(0, dot);
    std::uint32_t v = 0;
    if (!parse_part(part, v)) return std::unexpected(std::string(kIpv4ParseError));
    addr = (addr << 8) | v;
    if (!last) text.remove_prefix(dot + 1);
  }
  return addr;
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

}  // namespace qf::mesh0
