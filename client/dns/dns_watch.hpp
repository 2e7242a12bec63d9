#pragma once
// The DNS watch of a pending takeover: after two seconds it verifies the
// takeover through the tunnel, then removes the host routes that kept the
// system's DNS servers outside the tunnel and re-checks every 30 s; two
// failed re-checks in a row, or one whose route check finds a company server
// routed outside the adapter, roll the takeover back. Whenever the takeover
// ends (rolled back, or its verification failed) the system DNS servers of
// that moment are pinned outside the tunnel through the current default
// gateway, and the bypass routes of servers the system no longer lists go.
// It only logs, never ends the tunnel.

#include "client/dns/dns_takeover.hpp"
#include "client/tunnel/host_routes.hpp"
#include "client/tunnel/reconciler.hpp"
#include "client/tunnel/stop_handle.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf::client {

struct DnsWatch {
  DnsTakeover takeover;                         // the Pending takeover; the watch is its only owner
  std::vector<std::string> dns_bypass;          // system DNS servers the full tunnel pinned outside it
  std::string adapter;                          // the tunnel adapter's name (for reference)
  std::optional<std::string> probe_host;        // leak-probe query name (controller_probe_host at start)
  StopHandle stop;                              // a copy of the run's stop handle
  std::shared_ptr<HostRouteTable> host_routes;  // the run's table of pinned host routes
  std::uint32_t if_index = 0;                   // the tunnel adapter's interface index
  TunnelOwned owned;                            // never pinned outside the tunnel when the takeover ends
};

// The waits of the thread, replaceable so that tests run them at once.
struct DnsWatchWaits {
  std::function<void(std::chrono::milliseconds)> sleep;  // default: sleeps
  std::function<bool()> stopped;                         // default: the stop flag
};

// The body of the watch thread. Every wait, including the pauses between
// verification attempts and a probe's wait for its reply, is cut into steps
// of at most 500 ms with the stop (`stopped`) read before each, so a stop
// ends the thread within one step, not after a whole probe. Ending releases
// the takeover (restoring a guard it holds).
void dns_watch_run(DnsWatch watch, DnsWatchWaits waits = {});

}  // namespace qf::client
