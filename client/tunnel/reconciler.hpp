#pragma once
// The network-change reconciler of a full tunnel: every 5 seconds it looks
// for a different default gateway or a lost host route, and then re-pins
// every IPv4 host route through the current default gateway (after a gateway
// change it also pins the new network's DNS servers).

#include "client/tunnel/host_routes.hpp"
#include "client/tunnel/route_queries.hpp"
#include "client/tunnel/stop_handle.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qf::client {

// The waits of the thread, replaceable so that tests run ticks at once.
struct ReconcilerWaits {
  std::function<void(std::chrono::milliseconds)> sleep;  // default: sleeps
  std::function<bool()> stopped;                         // default: the stop flag
};

// What belongs to the tunnel. Once DNS is taken over the system's DNS list
// holds the company servers (they sit on the adapter), so none of these ever
// counts as a new system DNS server to pin outside the tunnel.
struct TunnelOwned {
  std::vector<std::string> company_dns;  // the company DNS servers as the controller sent them
  std::vector<std::string> networks;     // the mesh network and the company subnets (CIDR texts)
  std::string adapter;                   // the tunnel adapter's alias
};

// True when `server` (an IPv4 text) is a company DNS server or lies inside
// one of the tunnel's networks.
bool tunnel_owned(const TunnelOwned& tunnel, std::string_view server);

// Runs until it sees the stop flag (within 500 ms while waiting; a re-pin
// that has begun completes first). `gateway` is the one the full tunnel used.
void tunnel_reconciler_run(StopHandle stop, std::shared_ptr<HostRouteTable> table, DefaultGateway gateway,
                           TunnelOwned tunnel, ReconcilerWaits waits = {});

// Pins the system DNS servers `servers` outside the tunnel through `g`, as
// after a gateway change: a server already recorded, one of the tunnel's own
// (tunnel_owned) or one behind a route narrower than the default route is
// skipped; the others get a host route, recorded in `routes` (written ahead,
// host_route_pin). Logs nothing. Call it holding the table's lock.
struct DnsPinned {
  std::vector<std::string> added;                           // in order
  std::vector<std::pair<std::string, std::string>> failed;  // address, the route tool's error text
};
DnsPinned system_dns_pin(std::vector<HostRoute>& routes, std::span<const std::string> servers, const DefaultGateway& g,
                         const TunnelOwned& tunnel);

// One tick after its wait: true when it re-pinned, with `gateway` replaced
// after a fully successful re-pin. After a gateway change the new system DNS
// servers are pinned only while no DNS takeover stands (see
// HostRouteTable::dns_taken_over). `stopped` is read between the queries and
// the re-pin, and once more under the table's lock before anything changes
// (teardown sets the flag before it clears the table).
bool reconciler_tick(HostRouteTable& table, DefaultGateway& gateway, const TunnelOwned& tunnel,
                     const std::function<bool()>& stopped);

// A LAN route narrower than the tunnel's half-default routes that takes a
// company DNS server out of the tunnel: WARN once per address (again only
// after it went back through the tunnel). The route is left alone. `warned`
// is the reconciler's memory of the addresses it warned about.
void lan_routes_watch(const TunnelOwned& tunnel, std::set<std::string>& warned);

}  // namespace qf::client
