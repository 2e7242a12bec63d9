/*
 * Decides whether an IPv4 address may be a temporary mapping target. It applies address rules
 * first: private ranges, then company subnets, then the mesh range, each refusing with a ready
 * message. Only then does it ask PowerShell's Find-NetRoute for the route, which
 * map_target_route_read turns into the alias of an on-link interface. An alias that
 * is_tunnel_alias recognises is refused as well.
 */
#include "client/tunnel/map_target.hpp"

#include "client/tunnel/ip_addr.hpp"
#include "client/tunnel/powershell_query.hpp"
#include "client/tunnel/route_probe.hpp"
#include "client/tunnel/subnet.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <array>

namespace qf::client {
namespace {

bool is_private(const platform::Ipv4Bytes& a) {
  constexpr std::array<std::string_view, 4> kPrivate = {"10.0.0.0/8", "100.64.0.0/10", "172.16.0.0/12",
                                                        "192.168.0.0/16"};
  for (auto net : kPrivate) {
    if (subnet_contains_ip(net, a)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> map_target_route_read(std::string_view output) {
  auto text = mesh0::trim(output);
  auto bar = text.find('|');
  if (bar == std::string_view::npos || mesh0::trim(text.substr(0, bar)) != "0.0.0.0") return std::nullopt;
  return std::string(mesh0::trim(text.substr(bar + 1)));
}

std::expected<void, std::string> map_target_check(const platform::Ipv4Bytes& target,
                                                  std::span<const std::string> company_subnets,
                                                  const std::optional<TunnelRange>& tunnel) {
  auto ip = ip_addr_text(target);
  if (!is_private(target)) return std::unexpected(fmt::format("{} 不是私网地址:临时映射只能指向客户内网机器", ip));
  for (const auto& net : company_subnets) {
    if (subnet_contains_ip(net, target)) {
      return std::unexpected(fmt::format("{} 在公司业务网段 {} 内 —— 公司内网不需要映射,直接访问即可", ip, net));
    }
  }
  if (tunnel && subnet_contains_ip(fmt::format("{}/{}", ip_addr_text(tunnel->first), tunnel->second), target)) {
    return std::unexpected(fmt::format("{} 在组网 IP 段内,不能作为映射目标", ip));
  }
  // Doubled braces are fmt escapes for literal PowerShell braces. Errors are silenced, so a lookup
  // failure yields empty output. Only ip_addr_text's canonical form enters the script.
  auto out = powershell_query(
      fmt::format("$r = (Find-NetRoute -RemoteIPAddress {} -ErrorAction SilentlyContinue)[1]; if ($r) {{ "
                  "\"$($r.NextHop)|$($r.InterfaceAlias)\" }}",
                  ip));
  auto alias = out ? map_target_route_read(*out) : std::nullopt;
  // A failed query, a timeout and a routed next hop all end in this same refusal.
  if (!alias) {
    return std::unexpected(
        fmt::format("{} 不在本机任何直连网段里(要经网关转发才能到)—— 临时映射只能指向你此刻所在局域网里的机器", ip));
  }
  if (is_tunnel_alias(*alias)) {
    return std::unexpected(fmt::format("{} 经隧道口 {} 可达,不是本机直连网段里的机器", ip, *alias));
  }
  return {};
}

}  // namespace qf::client
