/*
 * Keeps the host bypass routes on the current IPv4 default gateway from a background loop.
 * tunnel_reconciler_run waits about five seconds in steps, watching the stop flag, then calls
 * reconciler_tick. The tick compares the gateway with the last one and asks whether any pinned
 * IPv4 route is missing. On either, it re-pins under the table's lock, pins newly appeared system
 * DNS servers after a gateway change, saves the file and remembers the gateway. lan_routes_watch
 * then warns once per company DNS server that a narrower LAN route draws out of the tunnel.
 */
#include "client/tunnel/reconciler.hpp"

#include "client/tunnel/full_tunnel.hpp"
#include "client/tunnel/ip_addr.hpp"
#include "client/tunnel/log_target.hpp"
#include "client/tunnel/subnet.hpp"
#include "client/tunnel/system_dns.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace qf::client {
namespace {

// One tick: ten looks at the stop flag, 500 ms apart.
constexpr int kWaitSteps = 10;
// 10 steps of 500 ms make the 5 s tick named in the retry log.
constexpr std::chrono::milliseconds kWaitStep{500};

// The addresses are copied under the lock so the slow missing-route query can run without holding
// it.
std::vector<platform::Ipv4Bytes> pinned_v4(HostRouteTable& table) {
  std::lock_guard lock(table.mutex);
  std::vector<platform::Ipv4Bytes> out;
  for (const auto& r : table.routes) {
    if (r.v6) continue;
    if (auto a = ipv4_addr_parse(r.ip)) out.push_back(*a);
  }
  return out;
}

// Re-pins the IPv4 records through `g`; the number that failed. Only what
// the table holds is re-pinned (a bypass route the DNS watch removed stays
// removed), and the file is left as it is until the end of the tick: it
// already lists every address re-added here.
int repin(HostRouteTable& table, const DefaultGateway& g) {
  // Runs with the table's lock held by reconciler_tick. IPv6 records are left untouched, and the
  // re-added IPv4 records end up after them.
  std::vector<HostRoute> old;
  for (const auto& r : table.routes) {
    if (!r.v6) old.push_back(r);
  }
  for (const auto& r : old) (void)host_route_delete(r);
  std::erase_if(table.routes, [](const HostRoute& r) { return !r.v6; });
  int failed = 0;
  for (const auto& r : old) {
    auto added = host_route_add(r.ip, g.gw, g.dev);
    if (added) {
      table.routes.push_back(*added);
      continue;
    }
    log::warn(kTunnelLog,
              fmt::format("重钉宿主路由 {} → {}({}) 失败:{};保留在表里,下一拍重试", r.ip, g.gw, g.dev, added.error()));
    // A failed add puts the old record (old gw and dev) back, so the file still lists the address
    // and the next tick retries; 3 records with 1 failure return 1.
    table.routes.push_back(r);
    ++failed;
  }
  return failed;
}

void pin_new_dns(HostRouteTable& table, const DefaultGateway& g, const TunnelOwned& tunnel) {
  // While DNS is taken over, a new server gets no bypass route.
  if (table.dns_taken_over) return;
  auto pinned = system_dns_pin(table.routes, system_dns_v4(), g, tunnel);
  for (const auto& [s, error] : pinned.failed) {
    log::warn(kTunnelLog, fmt::format("给切网后新出现的 DNS {} 补绕行路由失败:{}", s, error));
  }
  for (const auto& s : pinned.added) {
    log::info(kTunnelLog, fmt::format("切网后新出现的系统 DNS {},已补上绕行路由 → {}({})", s, g.gw, g.dev));
  }
}

}  // namespace

// True when the server equals a trimmed company DNS entry or lies in any tunnel network; text that
// is not IPv4 is never tunnel-owned.
bool tunnel_owned(const TunnelOwned& tunnel, std::string_view server) {
  auto addr = ipv4_addr_parse(server);
  if (!addr) return false;
  bool company = std::ranges::any_of(tunnel.company_dns, [&](const std::string& d) {
    auto a = ipv4_addr_parse(mesh0::trim(d));
    return a && *a == *addr;
  });
  return company ||
         std::ranges::any_of(tunnel.networks, [&](const std::string& net) { return subnet_contains_ip(net, *addr); });
}

DnsPinned system_dns_pin(std::vector<HostRoute>& routes, std::span<const std::string> servers, const DefaultGateway& g,
                         const TunnelOwned& tunnel) {
  DnsPinned out;
  for (const auto& s : servers) {
    // A server already pinned as IPv4 is skipped. A server repeated in the list is pinned once,
    // because the first pin appends to routes.
    bool known = std::any_of(routes.begin(), routes.end(), [&](const HostRoute& r) { return !r.v6 && r.ip == s; });
    auto addr = ipv4_addr_parse(s);
    if (known || !addr || tunnel_owned(tunnel, s)) continue;
    auto found = route_lookup(IpAddr{*addr});
    // When a narrower route already governs the server, it is left to that route.
    if (found && narrower_route(*found)) continue;
    if (auto added = host_route_pin(routes, s, g.gw, g.dev); !added) {
      out.failed.emplace_back(s, added.error());
    } else {
      out.added.push_back(s);
    }
  }
  return out;
}

bool reconciler_tick(HostRouteTable& table, DefaultGateway& gateway, const TunnelOwned& tunnel,
                     const std::function<bool()>& stopped) {
  auto g = default_gateway_v4();
  if (!g) return false;
  // A change of either next hop or interface counts as a new gateway.
  bool changed = g->gw != gateway.gw || g->dev != gateway.dev;
  bool missing = host_routes_missing(pinned_v4(table));
  // Checked after the slow queries so a stop during them skips the lock.
  if (stopped()) return false;
  if (!missing && !changed) return false;
  std::lock_guard lock(table.mutex);
  // The teardown may have set the flag and cleared the table since.
  if (stopped()) return false;
  // On any failure the remembered gateway is not updated, so the next tick sees the change again;
  // new DNS servers wait until every re-pin succeeds.
  if (int failed = repin(table, *g); failed > 0) {
    host_routes_save(table.routes);
    log::warn(kTunnelLog, fmt::format("宿主绕行路由有 {} 条没钉上,下一拍(5s)重试", failed));
    return true;
  }
  if (changed) pin_new_dns(table, *g, tunnel);
  host_routes_save(table.routes);
  log::info(kTunnelLog,
            fmt::format("{}:宿主绕行路由已重钉到 {}({})", changed ? "默认网关变了" : "宿主路由丢了", g->gw, g->dev));
  gateway = *g;
  return true;
}

void lan_routes_watch(const TunnelOwned& tunnel, std::set<std::string>& warned) {
  for (const auto& d : tunnel.company_dns) {
    auto addr = ipv4_addr_parse(mesh0::trim(d));
    if (!addr) continue;
    auto text = ip_addr_text(*addr);
    auto found = route_lookup(IpAddr{*addr});
    // Clearing the warned entry when the condition is gone makes a later recurrence warn again.
    if (!found || found->alias == tunnel.adapter || !narrower_route(*found)) {
      warned.erase(text);
      continue;
    }
    // insert reports false for an address already warned about, so the warning is not repeated.
    if (!warned.insert(text).second) continue;
    log::warn(kTunnelLog, fmt::format("本地网络有更具体的路由 {}(经 {})把公司 DNS {} 引出了隧道;不去改它,DNS "
                                      "接管的复核会因此回退到绕行",
                                      found->prefix, found->alias, text));
  }
}

void tunnel_reconciler_run(StopHandle stop, std::shared_ptr<HostRouteTable> table, DefaultGateway gateway,
                           TunnelOwned tunnel, ReconcilerWaits waits) {
  // Defaults to a real sleep and the stop handle; a caller may supply both.
  if (!waits.sleep) waits.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!waits.stopped) waits.stopped = [stop] { return stop_handle_is_set(stop); };
  std::set<std::string> warned;
  while (true) {
    for (int i = 0; i < kWaitSteps; ++i) {
      if (waits.stopped()) return;
      waits.sleep(kWaitStep);
    }
    if (waits.stopped()) return;
    reconciler_tick(*table, gateway, tunnel, waits.stopped);
    if (waits.stopped()) return;
    lan_routes_watch(tunnel, warned);
  }
}

}  // namespace qf::client
