#pragma once
// Company subnets routed into the tunnel adapter with the `route` tool. The
// routes belong to the adapter and vanish with it; nothing here deletes them.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qf::client {

// Where routes into the tunnel go: the adapter, the gateway peer's mesh
// address as next hop, the adapter's interface index.
struct TunnelRouteTarget {
  std::string adapter;
  std::string next_hop;
  std::uint32_t if_index = 0;
};

enum class SubnetRoute { Added, Existing };

// Adds the route for one subnet text (host bits cleared: 10.8.1.7/16 is
// routed, and looked for, as 10.8.0.0/16). A route already present for that
// prefix is left alone with a warning (Existing). For the two half-default
// prefixes 0.0.0.0/1 and 128.0.0.0/1, an existing route counts only when one
// of them leads into the tunnel adapter; otherwise the error
// "{} 已有不经隧道的路由,全隧道会被它截走". Errors: the subnet_parse text, the
// route tool's text.
std::expected<SubnetRoute, std::string> route_add_subnet(const TunnelRouteTarget& target, std::string_view subnet);

// The company-route step of a run: every subnet in list order, skipping (with
// a warning) one that holds the gateway's endpoint address. The first error
// ends the step and is returned.
std::expected<void, std::string> company_routes_add(std::span<const std::string> subnets,
                                                    const TunnelRouteTarget& target, std::string_view endpoint);

// The presence-check scripts, for the journal checks of tests.
std::string prefix_count_script(std::string_view prefix);
std::string prefix_count_on_script(std::string_view prefix, std::uint32_t if_index);

}  // namespace qf::client
