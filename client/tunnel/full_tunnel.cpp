/*
 * Switches IPv4 and IPv6 routing to a full tunnel. full_tunnel_start finds the IPv4 default
 * gateway and runs full_tunnel_enable under the host route table's lock. That call pins the
 * endpoint, pins the system DNS servers, saves the table, adds the two half-default routes and
 * pins the IPv6 endpoint. A failure clears the table. ipv6_capture and ipv6_release add and remove
 * the IPv6 half-defaults with netsh on the adapter's interface index.
 */
#include "client/tunnel/full_tunnel.hpp"

#include "client/tunnel/command_run.hpp"
#include "client/tunnel/endpoint.hpp"
#include "client/tunnel/log_target.hpp"
#include "client/tunnel/powershell_query.hpp"
#include "client/tunnel/subnet.hpp"
#include "client/tunnel/system_dns.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace qf::client {
namespace {

constexpr std::array<std::string_view, 2> kHalfDefaults = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr std::array<std::string_view, 2> kHalfDefaults6 = {"::/1", "8000::/1"};

bool contains(std::span<const std::string> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Step 1: the gateway's endpoint keeps the old default gateway.
std::expected<void, std::string> pin_endpoint(FullTunnelContext& ctx, std::vector<std::string>& pinned) {
  // An endpoint that yields no IPv4 is fatal, but an empty or blank endpoint just skips this pin.
  auto e4 = endpoint_ipv4(ctx.spec.endpoint);
  if (!e4) {
    if (!mesh0::trim(ctx.spec.endpoint).empty()) {
      return std::unexpected(fmt::format("网关端点 {} 解析不出 IPv4,不能开全隧道", ctx.spec.endpoint));
    }
    return {};
  }
  auto found = route_lookup(IpAddr{*ipv4_addr_parse(*e4)});
  // Routing prefers the longest matching prefix, so a narrower route already carries the endpoint
  // past the half-defaults and no host route is added.
  if (found && narrower_route(*found)) {
    log::info(kTunnelLog, fmt::format("网关端点 {} 本机已有更具体的路由,不另钉宿主路由", *e4));
    return {};
  }
  auto added = host_route_pin(ctx.table.routes, *e4, ctx.gateway.gw, ctx.gateway.dev);
  if (!added) return std::unexpected(added.error());
  // pinned lists addresses given host routes in this call, so a DNS server equal to the endpoint
  // is not pinned twice, and the summary is logged only when something was pinned.
  pinned.push_back(*e4);
  return {};
}

// Step 2: the system DNS servers outside the company and mesh ranges.
void pin_system_dns(FullTunnelContext& ctx, std::vector<std::string>& pinned) {
  auto mesh_net = fmt::format("{}/{}", ctx.mesh_addr, ctx.mesh_prefix);
  for (const auto& s : system_dns_v4()) {
    if (contains(pinned, s)) continue;
    auto addr = *ipv4_addr_parse(s);
    bool inside = subnet_contains_ip(mesh_net, addr) ||
                  std::any_of(ctx.company_subnets.begin(), ctx.company_subnets.end(),
                              [&](const std::string& net) { return subnet_contains_ip(net, addr); });
    if (inside) {
      log::info(kTunnelLog, fmt::format("系统 DNS {} 在公司网段里,走隧道,不绕行", s));
      continue;
    }
    auto found = route_lookup(IpAddr{addr});
    // A DNS server behind a narrower route is skipped silently and stays out of dns_bypass.
    if (found && narrower_route(*found)) continue;
    auto added = host_route_pin(ctx.table.routes, s, ctx.gateway.gw, ctx.gateway.dev);
    // Unlike the endpoint, a DNS pin failure only warns, and the run goes on without that bypass.
    if (!added) {
      log::warn(kTunnelLog, fmt::format("给现有 DNS {} 加绕行路由失败:{}", s, added.error()));
      continue;
    }
    ctx.dns_bypass.push_back(s);
    pinned.push_back(s);
  }
}

void log_summary(const FullTunnelContext& ctx) {
  // With company DNS servers set, the bypass precedes the DNS takeover; without them the warning
  // says DNS stays on the local network.
  if (!ctx.spec.dns.empty()) {
    log::info(kTunnelLog, fmt::format("已给现有系统 DNS {} 钉上绕行路由;接下来尝试接管 DNS(公司 DNS:{})",
                                      list_form(ctx.dns_bypass), fmt::join(ctx.spec.dns, ", ")));
  } else {
    log::warn(kTunnelLog, fmt::format("全隧道(DNS 除外):系统 DNS {} "
                                      "仍从本地网络出去,域名查询不经隧道、可能被污染;要让 DNS "
                                      "也走隧道,请让管理员在主控上给这个出口配公司内网 DNS",
                                      list_form(ctx.dns_bypass)));
  }
}

// Step 6: the gateway's IPv6 endpoint keeps the IPv6 default gateway.
std::expected<void, std::string> pin_endpoint_v6(FullTunnelContext& ctx) {
  auto e6 = endpoint_ipv6(ctx.spec.endpoint_v6);
  if (!e6) return {};
  auto gw6 = default_gateway_v6();
  if (!gw6) return std::unexpected(fmt::format("网关只有 IPv6 端点({}),但本机没有 IPv6 默认路由,不能开全隧道", *e6));
  // Any earlier route for the address is deleted first, its result ignored, so the add below does
  // not meet an existing one.
  HostRoute record{*e6, gw6->gw, gw6->dev, true};
  (void)host_route_delete(record);
  // Recorded ahead like every host route; on a failure the run clears the
  // table, which deletes it again.
  ctx.table.routes.push_back(record);
  // Saved before netsh runs, so the record is in the saved table whether or not the add succeeds.
  host_routes_save(ctx.table.routes);
  // store=active makes netsh add a non-persistent /128 route through the old IPv6 gateway on its
  // device.
  std::array<std::string, 8> args{"interface", "ipv6",        "add", "route", *e6 + "/128", "interface=" + gw6->dev,
                                  gw6->gw,     "store=active"};
  if (auto done = command_run("netsh", args); !done) {
    return std::unexpected(fmt::format("给 IPv6 网关端点 {} 加绕行路由失败:{},不能开全隧道", *e6, done.error()));
  }
  return {};
}

}  // namespace

bool narrower_route(const RouteLookup& found) {
  // A lookup can land on a half-default route while the tunnel is up; that route leads into the
  // tunnel, so it does not count as narrower.
  return found.specific && found.prefix != "0.0.0.0/1" && found.prefix != "128.0.0.0/1";
}

std::string list_form(std::span<const std::string> texts) {
  std::string out = "[";
  // An empty list gives "[]".
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", \"" : "\"") + texts[i] + "\"";
  return out + "]";
}

std::expected<void, std::string> full_tunnel_enable(FullTunnelContext& ctx) {
  // The lock spans every step, so no other user of the table sees it between pinning and saving.
  std::lock_guard lock(ctx.table.mutex);
  std::vector<std::string> pinned;
  if (auto done = pin_endpoint(ctx, pinned); !done) return done;
  pin_system_dns(ctx, pinned);
  if (!pinned.empty()) log_summary(ctx);
  // The table is saved once after all IPv4 pins and before any half-default route exists.
  host_routes_save(ctx.table.routes);
  for (auto prefix : kHalfDefaults) {
    auto added = route_add_subnet(ctx.target, prefix);
    if (!added) return std::unexpected(added.error());
  }
  // The IPv6 endpoint is pinned last, so an error there still leaves the IPv4 host routes recorded
  // for the caller to clear.
  return pin_endpoint_v6(ctx);
}

std::expected<void, std::string> route6_add(std::uint32_t if_index, std::string_view prefix) {
  auto out = powershell_query(
      fmt::format("(Get-NetRoute -AddressFamily IPv6 -DestinationPrefix '{}' -InterfaceIndex {} -ErrorAction "
                  "SilentlyContinue | Measure-Object).Count",
                  prefix, if_index));
  auto present = out ? count_read(*out) : std::nullopt;
  // Only routes on this interface count; the same prefix on another interface does not stop the
  // add.
  if (present && *present >= 1) return {};
  std::array<std::string, 7> args{
      "interface", "ipv6", "add", "route", std::string(prefix), fmt::format("interface={}", if_index), "store=active"};
  return command_run("netsh", args);
}

std::expected<void, std::string> route6_delete(const TunnelRouteTarget& target, std::string_view prefix) {
  std::array<std::string, 6> args{
      "interface", "ipv6", "delete", "route", std::string(prefix), fmt::format("interface={}", target.if_index)};
  // No presence check is made before deleting; ipv6_release discards the result.
  return command_run("netsh", args);
}

std::expected<FullTunnelStart, std::string> full_tunnel_start(HostRouteTable& table, std::string_view mesh_addr,
                                                              std::uint8_t mesh_prefix,
                                                              std::span<const std::string> company_subnets,
                                                              const FullTunnelSpec& spec,
                                                              std::vector<std::string>& dns_bypass,
                                                              const TunnelRouteTarget& target) {
  auto gateway = default_gateway_v4();
  if (!gateway) {
    log::warn(kTunnelLog, "找不到系统默认网关,本次不改默认路由(只路业务网段)");
    return FullTunnelStart{};
  }
  FullTunnelContext ctx{table, std::string(mesh_addr), mesh_prefix, company_subnets, spec, *gateway, dns_bypass,
                        target};
  if (auto done = full_tunnel_enable(ctx); !done) {
    // Clearing the table removes every host route recorded so far, including the IPv6 one.
    // Half-default routes stay on the adapter and vanish with it.
    host_routes_clear(table);
    return std::unexpected(fmt::format("开全隧道失败,已撤回改动:{}", done.error()));
  }
  log::info(kTunnelLog, fmt::format("全隧道已开:默认路由 → {},网关端点 {} 走原网关 {}({})", target.adapter,
                                    spec.endpoint, gateway->gw, gateway->dev));
  return FullTunnelStart{true, *gateway};
}

std::vector<std::string> ipv6_capture(const TunnelRouteTarget& target) {
  std::vector<std::string> captured;
  // IPv6 is left alone whenever any IPv6 DNS server is configured, so those servers are not pulled
  // into the tunnel.
  if (auto dns6 = system_dns_v6(); !dns6.empty()) {
    log::warn(kTunnelLog, fmt::format("系统有 IPv6 DNS {},本次不把 IPv6 收进隧道(否则域名解析会先超时);IPv6 "
                                      "流量将绕过隧道",
                                      list_form(dns6)));
    return captured;
  }
  for (auto prefix : kHalfDefaults6) {
    if (auto done = route6_add(target.if_index, prefix); !done) {
      log::warn(kTunnelLog, fmt::format("IPv6 {} 未能收进隧道:{}(本机可能没有 IPv6;有的话 v6 流量会绕过隧道)", prefix,
                                        done.error()));
      continue;
    }
    // Every prefix route6_add accepted is kept, including one already present on the interface,
    // and ipv6_release deletes each of them.
    captured.emplace_back(prefix);
  }
  return captured;
}

void ipv6_release(const TunnelRouteTarget& target, std::span<const std::string> captured) {
  // Deletion errors are dropped, so teardown goes through every captured prefix.
  for (const auto& prefix : captured) (void)route6_delete(target, prefix);
}

}  // namespace qf::client
