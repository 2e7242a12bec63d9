#pragma once
// What one tunnel run holds between its steps, in named parts, and its
// teardown. Internal to the run.

#include "client/dns/dns_takeover.hpp"
#include "client/maps/map_stack.hpp"
#include "client/tunnel/company_routes.hpp"
#include "client/tunnel/host_routes.hpp"
#include "client/tunnel/reconciler.hpp"
#include "client/tunnel/route_queries.hpp"
#include "client/tunnel/stop_handle.hpp"
#include "client/run/tunnel_run.hpp"
#include "mesh0/engine/engine.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qf::client {

// The full-tunnel branch; in its empty form without a full tunnel.
struct FullTunnelBranch {
  std::vector<std::string> dns_bypass;            // system DNS servers pinned outside the tunnel
  std::vector<std::string> ipv6_captured;         // IPv6 prefixes routed into the adapter
  std::optional<DefaultGateway> default_gateway;  // kept for the network-change reconciler
  TunnelOwned owned;                              // what the reconciler never pins outside the tunnel
  DnsTakeover takeover = dns_takeover_off();      // moved into the DNS watch when Pending
  std::optional<std::thread> reconciler;
  std::optional<std::thread> dns_watch;
};

struct RunState {
  StopHandle stop;
  std::optional<mesh0::Engine> engine;
  std::string adapter;
  TunnelRouteTarget target;
  std::shared_ptr<HostRouteTable> host_routes = std::make_shared<HostRouteTable>();
  FullTunnelBranch branch;
  std::optional<MapStack> stack;
  std::optional<std::thread> up_thread;
  bool engine_ran = false;
  bool torn_down = false;

  explicit RunState(StopHandle s) : stop(std::move(s)) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  // A run left by unwinding still tears down, so no thread outlives it.
  ~RunState();
};

// Undoes what the run built, in the fixed order; runs once, never throws.
void run_teardown(RunState& s) noexcept;

// The branch's start steps after the company routes: full tunnel (its
// failure is the run's error), DNS takeover and IPv6 capture.
std::expected<void, std::string> branch_start(RunState& s, const mesh0::NodeConfig& cfg,
                                              const std::vector<std::string>& routes, const FullTunnelSpec& spec,
                                              platform::wfp::Engine& filter);
// The branch's watcher threads, after the mapping stack and the tunnel-up
// callback; an error when one cannot start.
std::expected<void, std::string> branch_watchers_start(RunState& s, const ThreadStarter& start);

}  // namespace qf::client
