#pragma once
// An IP address as a typed value, so that only its canonical text reaches a
// console command.

#include "platform/sockaddr.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qf::client {

using IpAddr = std::variant<platform::Ipv4Bytes, platform::Ipv6Bytes>;

// IPv4 by the strict dotted rule (four numbers 0-255, no leading zeros), or
// IPv6.
std::optional<IpAddr> ip_addr_parse(std::string_view text);
std::optional<platform::Ipv4Bytes> ipv4_addr_parse(std::string_view text);
// The bytes of an IPv4 address held in host order (10.0.0.1 is 0x0A000001).
platform::Ipv4Bytes ipv4_bytes(std::uint32_t host_order);

// Dotted IPv4, or the compressed lower-case IPv6 form.
std::string ip_addr_text(const IpAddr& a);
std::string ip_addr_text(const platform::Ipv4Bytes& a);

}  // namespace qf::client
