#pragma once
// The full tunnel: everything into the adapter through the two half-default
// routes 0.0.0.0/1 and 128.0.0.0/1 (the default route itself stays), after
// pinning the gateway's endpoint and the system DNS servers to the existing
// default gateway with host routes. IPv6 likewise with ::/1 and 8000::/1,
// unless the system has IPv6 DNS servers.

#include "client/tunnel/company_routes.hpp"
#include "client/tunnel/host_routes.hpp"
#include "client/tunnel/route_queries.hpp"
#include "client/tunnel/tunnel_args.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qf::client {

// What the run hands to full_tunnel_enable; only `dns_bypass` is written.
struct FullTunnelContext {
  HostRouteTable& table;
  std::string mesh_addr;  // the client's own mesh address
  std::uint8_t mesh_prefix = 0;
  std::span<const std::string> company_subnets;
  const FullTunnelSpec& spec;
  DefaultGateway gateway;
  std::vector<std::string>& dns_bypass;  // system DNS servers pinned here, in order
  const TunnelRouteTarget& target;
};

// Holds the table's lock for the whole call. On an error the host routes
// pinned so far are in the table (the caller clears them); half-default
// routes already added stay on the adapter and vanish with it.
std::expected<void, std::string> full_tunnel_enable(FullTunnelContext& ctx);

// True when a route lookup shows a route narrower than the default route
// that is not one of the tunnel's own half-default routes (0.0.0.0/1,
// 128.0.0.0/1): an address behind such a route needs no bypass.
bool narrower_route(const RouteLookup& found);

// ["a", "b"]: each text in double quotes, ", " between, in brackets.
std::string list_form(std::span<const std::string> texts);

// Adds an IPv6 prefix on interface `if_index` unless a route for it is
// already there on that interface.
std::expected<void, std::string> route6_add(std::uint32_t if_index, std::string_view prefix);
std::expected<void, std::string> route6_delete(const TunnelRouteTarget& target, std::string_view prefix);

// The full-tunnel step of a run, up to the DNS takeover: no default gateway
// gives a warning and `enabled` false (the run goes on with the company
// subnets only); a failure of full_tunnel_enable clears the host routes and
// gives "开全隧道失败,已撤回改动:{}"; success logs the full-tunnel line and
// keeps the gateway for the reconciler.
struct FullTunnelStart {
  bool enabled = false;
  DefaultGateway gateway;
};
std::expected<FullTunnelStart, std::string> full_tunnel_start(HostRouteTable& table, std::string_view mesh_addr,
                                                              std::uint8_t mesh_prefix,
                                                              std::span<const std::string> company_subnets,
                                                              const FullTunnelSpec& spec,
                                                              std::vector<std::string>& dns_bypass,
                                                              const TunnelRouteTarget& target);

// IPv6 into the tunnel: skipped with a warning when the system has IPv6 DNS
// servers; else ::/1 and 8000::/1, a failure only warned. The prefixes added,
// for ipv6_release at teardown.
std::vector<std::string> ipv6_capture(const TunnelRouteTarget& target);
void ipv6_release(const TunnelRouteTarget& target, std::span<const std::string> captured);

}  // namespace qf::client
