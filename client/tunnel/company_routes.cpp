/*
 * Routes company subnets into the tunnel adapter with the route tool. Before adding a route it
 * asks PowerShell how many routes already exist for the normalised prefix, so an existing route is
 * never replaced. route_add_subnet handles one subnet. company_routes_add walks the list and skips
 * a subnet that would capture the gateway's own endpoint. The count scripts are built here and
 * read by count_read.
 */
#include "client/tunnel/company_routes.hpp"

#include "client/tunnel/command_run.hpp"
#include "client/tunnel/endpoint.hpp"
#include "client/tunnel/log_target.hpp"
#include "client/tunnel/powershell_query.hpp"
#include "client/tunnel/route_queries.hpp"
#include "client/tunnel/subnet.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <array>

namespace qf::client {
namespace {

struct Network {
  std::uint32_t addr = 0;  // host bits cleared
  std::uint32_t prefix = 0;
};

// A shift of a 32-bit value by 32 is undefined, so prefix 0 is handled apart; prefix 16 gives
// 0xFFFF0000 and prefix 1 gives 0x80000000.
std::uint32_t prefix_mask(std::uint32_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

// The normalised text (already checked by subnet_parse) as a network.
Network network_of(std::string_view normalised) {
  auto slash = normalised.find('/');
  auto addr = mesh0::ipv4_parse(normalised.substr(0, slash)).value_or(0);
  std::uint32_t prefix = 0;
  // The digits after the slash are accumulated by hand, e.g. "16" gives 1*10+6 = 16.
  for (char c : normalised.substr(slash + 1)) prefix = prefix * 10 + static_cast<std::uint32_t>(c - '0');
  return {addr & prefix_mask(prefix), prefix};
}

std::string network_text(const Network& n) { return fmt::format("{}/{}", mesh0::ipv4_text(n.addr), n.prefix); }

bool half_default(const Network& n) { return n.prefix == 1; }

// The number PowerShell counted, when it printed one.
std::optional<std::uint32_t> count_of(const std::string& script) {
  auto out = powershell_query(script);
  // PowerShell failing to run and an answer count_read cannot read both give nothing.
  return out ? count_read(*out) : std::nullopt;
}

}  // namespace

std::string prefix_count_script(std::string_view prefix) {
  return fmt::format(
      "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '{}' -ErrorAction SilentlyContinue | "
      "Measure-Object).Count",
      prefix);
}

std::string prefix_count_on_script(std::string_view prefix, std::uint32_t if_index) {
  return fmt::format(
      "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '{}' -InterfaceIndex {} -ErrorAction SilentlyContinue | "
      "Measure-Object).Count",
      prefix, if_index);
}

std::expected<SubnetRoute, std::string> route_add_subnet(const TunnelRouteTarget& target, std::string_view subnet) {
  auto normalised = subnet_parse(subnet);
  if (!normalised) return std::unexpected(normalised.error());
  auto net = network_of(*normalised);
  auto present = count_of(prefix_count_script(network_text(net)));
  // An unknown count is treated like zero, so the route tool is run and reports its own error if
  // the route clashes.
  if (present && *present >= 1) {
    if (half_default(net)) {
      // A half-default route that does not lead into the tunnel would take
      // half of all traffic past it.
      auto ours = count_of(prefix_count_on_script(network_text(net), target.if_index));
      // Here an unknown count is taken as no tunnel route, which ends in the refusal error rather
      // than letting a foreign half-default stand.
      if (!ours || *ours == 0) {
        return std::unexpected(fmt::format("{} 已有不经隧道的路由,全隧道会被它截走", network_text(net)));
      }
    }
    log::warn(kTunnelLog,
              fmt::format("网段 {} 本机已有路由(与本地网络重叠?),不覆盖 —— 这一段将走本地网络而不是隧道", *normalised));
    return SubnetRoute::Existing;
  }
  // The route tool wants a dotted mask, not a prefix length: /16 becomes 255.255.0.0. The mask is
  // followed by the next hop and "if" with the interface index.
  std::array<std::string, 7> args{
      "add", mesh0::ipv4_text(net.addr),     "mask", mesh0::ipv4_text(prefix_mask(net.prefix)), target.next_hop,
      "if",  std::to_string(target.if_index)};
  if (auto done = command_run("route", args); !done) return std::unexpected(done.error());
  return SubnetRoute::Added;
}

std::expected<void, std::string> company_routes_add(std::span<const std::string> subnets,
                                                    const TunnelRouteTarget& target, std::string_view endpoint) {
  auto endpoint_ip = endpoint_ipv4(endpoint);
  for (const auto& subnet : subnets) {
    auto normalised = subnet_parse(subnet);
    // A subnet that fails subnet_parse is not skipped here. It reaches route_add_subnet, which
    // returns the parse error and ends the step.
    if (normalised && endpoint_ip && subnet_contains_ip(*normalised, *ipv4_addr_parse(*endpoint_ip))) {
      log::warn(kTunnelLog,
                fmt::format("网段 {} 覆盖了网关端点 {},不路进隧道(否则握手包会进自己的隧道);请管理员检查该网的业务网段",
                            subnet, *endpoint_ip));
      continue;
    }
    auto added = route_add_subnet(target, subnet);
    if (!added) return std::unexpected(added.error());
    // Existing routes were already warned about inside route_add_subnet, so only newly added ones
    // are logged.
    if (*added == SubnetRoute::Added) log::info(kTunnelLog, fmt::format("已路进隧道:{} → {}", subnet, target.adapter));
  }
  return {};
}

}  // namespace qf::client
