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

namespace qf::client {

// The waits of the thread, replaceable so that tests run ticks at once.
struct ReconcilerWaits {
  std::function<void(std::chrono::milliseconds)> sleep;  // default: sleeps
  std::function<bool()> stopped;                         // default: the stop flag
};

// Runs until it sees the stop flag (within 500 ms while waiting; a re-pin
// that has begun completes first). `gateway` is the one the full tunnel used.
void tunnel_reconciler_run(StopHandle stop, std::shared_ptr<HostRouteTable> table, DefaultGateway gateway,
                           ReconcilerWaits waits = {});

// One tick after its wait: true when it re-pinned, with `gateway` replaced
// after a fully successful re-pin. `stopped` is read once between the
// queries and the re-pin.
bool reconciler_tick(HostRouteTable& table, DefaultGateway& gateway, const std::function<bool()>& stopped);

}  // namespace qf::client
