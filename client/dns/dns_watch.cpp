#include "client/dns/dns_watch.hpp"

#include "client/dns/dns_probe.hpp"
#include "client/dns/powershell_run.hpp"
#include "client/tunnel/full_tunnel.hpp"
#include "client/tunnel/log_target.hpp"
#include "client/tunnel/route_queries.hpp"
#include "client/tunnel/system_dns.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace qf::client {
namespace {

using std::chrono::milliseconds;

// The data plane's head start before the first verification: 8 x 250 ms.
constexpr int kStartSteps = 8;
constexpr milliseconds kStartStep{250};
// Verification: six probes, 3 s apart.
constexpr std::uint32_t kVerifyAttempts = 6;
constexpr milliseconds kVerifyPause{3000};
// Re-checks every 30 s (60 x 500 ms); two failures in a row roll back.
constexpr int kRecheckSteps = 60;
constexpr milliseconds kRecheckStep{500};
constexpr int kRollbackAfter = 2;

struct Waits {
  DnsWatchWaits w;

  bool stopped() const { return w.stopped(); }

  // Sleeps `steps` x `step`, reading the stop before each step. False when
  // it saw a stop.
  bool steps(int steps, milliseconds step) const {
    for (int i = 0; i < steps; ++i) {
      if (stopped()) return false;
      w.sleep(step);
    }
    return true;
  }

  // A pause of any length in steps of at most 500 ms, then the stop once more.
  bool pause(milliseconds total) const {
    while (total.count() > 0) {
      auto step = std::min(total, kRecheckStep);
      if (!steps(1, step)) return false;
      total -= step;
    }
    return !stopped();
  }
};

Waits waits_of(DnsWatchWaits w, const StopHandle& stop) {
  if (!w.sleep) w.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  if (!w.stopped) w.stopped = [stop] { return stop_handle_is_set(stop); };
  return Waits{std::move(w)};
}

auto find_v4(std::vector<HostRoute>& routes, const std::string& ip) {
  return std::ranges::find_if(routes, [&](const HostRoute& r) { return !r.v6 && r.ip == ip; });
}

// Deletes the bypass route of the DNS server `ip` and its record; one whose
// delete fails stays recorded for the teardown. True when it went.
bool bypass_route_drop(std::vector<HostRoute>& routes, const std::string& ip) {
  auto it = find_v4(routes, ip);
  if (it == routes.end()) return false;
  HostRoute rec = *it;
  routes.erase(it);
  if (auto r = host_route_delete(rec); !r) {
    log::warn(kTunnelLog, fmt::format("撤系统 DNS {} 的绕行路由失败:{} —— 保留在清单里(断开时会清)", ip, r.error()));
    routes.push_back(std::move(rec));
    return false;
  }
  return true;
}

void remove_bypass_routes(DnsWatch& w) {
  std::lock_guard lock(w.host_routes->mutex);
  auto& routes = w.host_routes->routes;
  for (const auto& ip : w.dns_bypass) bypass_route_drop(routes, ip);
  host_routes_save(routes);
}

// What the end of a takeover changed in the DNS bypass routes.
struct DnsPinsFollowed {
  DnsPinned pinned;
  std::vector<std::string> dropped;
};

// A pinned system DNS server that no longer is one loses its bypass route
// (and its record); one whose delete fails stays recorded for the teardown.
void drop_stale_dns(DnsWatch& w, std::span<const std::string> servers, std::vector<std::string>& dropped) {
  auto& routes = w.host_routes->routes;
  for (const auto& ip : w.dns_bypass) {
    if (std::ranges::find(servers, ip) != servers.end() || !bypass_route_drop(routes, ip)) continue;
    log::info(kTunnelLog, fmt::format("系统 DNS 里已没有 {},撤掉它的绕行路由", ip));
    dropped.push_back(ip);
  }
}

// The takeover no longer stands (rolled back, or never verified): the
// system's DNS servers of now get their bypass routes through the current
// default gateway, as after a gateway change, and those that are no longer
// system DNS servers lose theirs. From now on the reconciler pins the DNS
// servers of a new network again. A query that finds no server at all may
// have failed: then nothing is dropped, and the servers pinned at the start
// are pinned again.
DnsPinsFollowed dns_pins_follow(DnsWatch& w) {
  const auto gw = default_gateway_v4().value_or(DefaultGateway{});
  auto servers = system_dns_v4();
  const bool listed = !servers.empty();
  if (!listed) servers = w.dns_bypass;
  std::lock_guard lock(w.host_routes->mutex);
  w.host_routes->dns_taken_over = false;
  DnsPinsFollowed out;
  if (listed) drop_stale_dns(w, servers, out.dropped);
  out.pinned = system_dns_pin(w.host_routes->routes, servers, gw, w.owned);
  host_routes_save(w.host_routes->routes);
  for (const auto& ip : out.pinned.added) {
    log::info(kTunnelLog, fmt::format("系统 DNS {} 走绕行路由 → {}({})", ip, gw.gw, gw.dev));
  }
  return out;
}

// The warning of a takeover that was never verified, true of the routes as
// they are now.
std::string unverified_text(const std::string& why, const DnsPinsFollowed& f) {
  if (!f.pinned.failed.empty()) {
    std::vector<std::string> bare;
    for (const auto& [ip, error] : f.pinned.failed) bare.push_back(ip);
    return fmt::format("DNS 未接管,域名查询可能被污染:{};系统 DNS {} 没有绕行路由,解析可能不可用", why,
                       list_form(bare));
  }
  if (f.pinned.added.empty() && f.dropped.empty()) {
    return fmt::format("DNS 未接管,域名查询可能被污染:{};系统 DNS 的绕行路由原样保留,解析仍然可用", why);
  }
  return fmt::format("DNS 未接管,域名查询可能被污染:{};系统 DNS 的绕行路由已换成当前的系统 DNS,解析仍然可用", why);
}

void unverified(DnsWatch& w, const std::string& why) {
  auto followed = dns_pins_follow(w);
  for (const auto& [ip, error] : followed.pinned.failed) {
    log::error(kTunnelLog,
               fmt::format("DNS 未接管,给系统 DNS {} 补绕行路由失败:{} —— 域名解析可能不可用,请断开重连", ip, error));
  }
  log::warn(kTunnelLog, unverified_text(why, followed));
}

void rolled_back(DnsWatch& w) {
  auto followed = dns_pins_follow(w);
  for (const auto& [ip, error] : followed.pinned.failed) {
    log::error(
        kTunnelLog,
        fmt::format("回滚 DNS 接管后,给系统 DNS {} 补绕行路由失败:{} —— 域名解析可能不可用,请断开重连", ip, error));
  }
}

// One re-check: the routes still take the servers into the adapter, the
// adapter still carries them, and they answer. A route that takes a server
// elsewhere is a verdict, not a flaky loss: `decisive` is set for it.
std::expected<void, std::string> recheck(const DnsWatch& w, const std::vector<std::string>& servers, const Waits& waits,
                                         bool& decisive) {
  const auto path = dns_probe_path(w.takeover);
  for (const auto& server : w.takeover.servers) {
    if (auto outside = dns_route_outside(server, path)) {
      decisive = true;
      return std::unexpected(std::move(*outside));
    }
  }
  if (!servers.empty()) {
    if (auto r = adapter_dns_check(w.if_index, servers); !r) return r;
  }
  return dns_leak_probe(w.takeover, w.probe_host, [&] { return waits.stopped(); });
}

// Re-checks until a stop (false), or two failures in a row or one decisive
// failure (true, with the last failure's text in `last`).
bool recheck_loop(const DnsWatch& w, const std::vector<std::string>& servers, const Waits& waits, std::string& last) {
  int failures = 0;
  while (true) {
    if (!waits.steps(kRecheckSteps, kRecheckStep)) return false;
    bool decisive = false;
    auto r = recheck(w, servers, waits, decisive);
    if (waits.stopped()) return false;  // a probe cut short is no failure
    if (r) {
      failures = 0;
      continue;
    }
    last = r.error();
    ++failures;
    log::warn(kTunnelLog, fmt::format("DNS 接管复核第 {} 次不过:{}", failures, last));
    if (decisive || failures >= kRollbackAfter) return true;
  }
}

void watch(DnsWatch& w, const Waits& waits) {
  const auto servers = w.takeover.servers;
  if (!waits.steps(kStartSteps, kStartStep) || waits.stopped()) return;
  auto verified = dns_takeover_verify(
      w.takeover, w.probe_host, kVerifyAttempts, kVerifyPause, [&](milliseconds d) { return waits.pause(d); },
      [&] { return waits.stopped(); });
  if (waits.stopped()) return;
  if (!verified) {
    unverified(w, verified.error());
    return;
  }
  remove_bypass_routes(w);
  log::info(kTunnelLog, dns_takeover_status_text(w.takeover));
  std::string last;
  if (!recheck_loop(w, servers, waits, last)) return;
  w.takeover.reason = last;
  dns_takeover_rollback(w.takeover);
  rolled_back(w);
  log::warn(kTunnelLog, fmt::format("DNS 接管已回滚到绕行态:{}", w.takeover.reason));
}

}  // namespace

void dns_watch_run(DnsWatch w, DnsWatchWaits waits) {
  try {
    watch(w, waits_of(std::move(waits), w.stop));
  } catch (const std::exception& e) {
    // The watch never ends the tunnel: a fault ends this thread only, and
    // the takeover is restored as it is released.
    log::error(kTunnelLog, fmt::format("DNS 守护线程异常结束:{}", e.what()));
  }
}

}  // namespace qf::client
