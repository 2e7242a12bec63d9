/*
 * Tells which interface reaches an address through a route narrower than the default route, and
 * whether an interface alias names a tunnel.
 */
#include "client/tunnel/route_probe.hpp"

#include "client/tunnel/route_queries.hpp"

#include <array>

namespace qf::client {

std::optional<std::string> gateway_route_probe(const IpAddr& address) {
  auto found = route_lookup(address);
  // A failed lookup and a match on the default route both answer nothing.
  if (!found || !found->specific) return std::nullopt;
  return found->alias;
}

bool is_tunnel_alias(std::string_view alias) {
  constexpr std::array<std::string_view, 5> kPrefixes = {"qfc", "utun", "Quillfern", "tun", "wg"};
  for (auto p : kPrefixes) {
    if (alias.starts_with(p)) return true;
  }
  return false;
}

}  // namespace qf::client
