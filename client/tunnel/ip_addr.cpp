/*
 * Parses address text into fixed byte arrays and renders them back. IPv4 is tried by the strict
 * dotted rule first, then IPv6. The result is the IpAddr variant, and the text functions dispatch
 * on whichever alternative it holds.
 */
#include "client/tunnel/ip_addr.hpp"

#include "mesh0/base/ipv4_text.hpp"

namespace qf::client {

std::optional<platform::Ipv4Bytes> ipv4_addr_parse(std::string_view text) {
  auto v = mesh0::ipv4_parse(text);
  if (!v) return std::nullopt;
  return ipv4_bytes(*v);
}

// Shifts take the bytes most significant first and the casts keep the low 8 bits: 0x0A000001 gives
// {10,0,0,1}.
platform::Ipv4Bytes ipv4_bytes(std::uint32_t a) {
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
          static_cast<std::uint8_t>(a)};
}

std::optional<IpAddr> ip_addr_parse(std::string_view text) {
  if (auto v4 = ipv4_addr_parse(text)) return IpAddr{*v4};
  // Text containing a NUL byte is refused before the IPv6 parser ever sees it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (auto v6 = platform::ipv6_parse(text)) return IpAddr{*v6};
  return std::nullopt;
}

std::string ip_addr_text(const platform::Ipv4Bytes& a) { return platform::ipv4_to_string(a); }

std::string ip_addr_text(const IpAddr& a) {
  if (const auto* v4 = std::get_if<platform::Ipv4Bytes>(&a)) return platform::ipv4_to_string(*v4);
  return platform::ipv6_to_string(std::get<platform::Ipv6Bytes>(a));
}

}  // namespace qf::client
