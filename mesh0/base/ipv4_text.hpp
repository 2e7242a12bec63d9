#pragma once
// Dotted IPv4 text: strict parsing (four decimal parts 0..255, no leading
// zeros, nothing around them) and formatting. Addresses are held as u32 in
// host order: 10.0.0.1 is 0x0A000001.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qf::mesh0 {

// The parse error text shown inside the callers' messages.
inline constexpr std::string_view kIpv4ParseError = "invalid IPv4 address syntax";

std::expected<std::uint32_t, std::string> ipv4_parse(std::string_view text);
std::string ipv4_text(std::uint32_t addr);

// Reads four address bytes in network order (as they stand in a packet).
inline std::uint32_t ipv4_from_bytes(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace qf::mesh0
