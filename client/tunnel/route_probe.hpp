#pragma once
// Whether this machine already reaches an address through something other
// than its default route, and whether an interface is a tunnel.

#include "client/tunnel/ip_addr.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// The interface alias of the route that would carry traffic to `address`,
// when that route is narrower than the IPv4 default route.
std::optional<std::string> gateway_route_probe(const IpAddr& address);

// True when the alias begins with "qfc", "utun", "Quillfern", "tun" or "wg"
// (exact case, byte for byte).
bool is_tunnel_alias(std::string_view alias);

}  // namespace qf::client
