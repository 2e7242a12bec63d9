#pragma once
// Questions about the routing table, asked of PowerShell. None of them fails:
// PowerShell missing, failing or printing something unreadable reads as
// "nothing there" (no default route, no lookup, nothing missing).

#include "client/tunnel/ip_addr.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf::client {

// The chosen default route: its next hop as printed (IPv4 on-link: empty)
// and its interface index as printed.
struct DefaultGateway {
  std::string gw;
  std::string dev;

  friend bool operator==(const DefaultGateway&, const DefaultGateway&) = default;
};

// The route that would carry traffic to an address: its interface alias, and
// whether its prefix is anything narrower than the IPv4 default route.
struct RouteLookup {
  std::string alias;
  bool specific = false;

  friend bool operator==(const RouteLookup&, const RouteLookup&) = default;
};

// The default route with the lowest route + interface metric.
std::optional<DefaultGateway> default_gateway_v4();
std::optional<DefaultGateway> default_gateway_v6();
std::optional<RouteLookup> route_lookup(const IpAddr& address);
// True when at least one of the addresses has no /32 route. An empty list
// answers false without asking.
bool host_routes_missing(std::span<const platform::Ipv4Bytes> addresses);

// The readers of the answers, apart for tests and fuzzing.
std::optional<DefaultGateway> default_gateway_v4_read(std::string_view output);
std::optional<DefaultGateway> default_gateway_v6_read(std::string_view output);
std::optional<RouteLookup> route_lookup_read(std::string_view output);
// The number PowerShell printed (trimmed, optional "+"), if it is one.
std::optional<std::uint32_t> count_read(std::string_view output);

// The scripts, for the journal checks of tests.
std::string route_lookup_script(const IpAddr& address);
std::string host_routes_missing_script(std::span<const platform::Ipv4Bytes> addresses);

}  // namespace qf::client
