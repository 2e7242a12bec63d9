/*
 * Checks a node's role configuration and reports only the first problem found. BGP settings are
 * checked first, then each neighbour, then each network in list order. Each network runs through
 * identity, transport, subnet, services, terminals, egress-address and exit checks, and stops at
 * its first problem. One NetSeen is shared by all networks of a call, so VNIs, interface names and
 * overlapping subnets clash across networks. Each check returns std::nullopt to pass or a
 * problem(...) value to fail.
 */
#include "mesh0/config/cidr.hpp"

#include "mesh0/config/problem.hpp"
#include "mesh0/config/node_validate.hpp"
#include "mesh0/config/predicates.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace qf::mesh0 {
namespace {

// VXLAN encapsulation overhead on the underlay, in bytes.
constexpr std::uint32_t kVxlanOverhead = 128;
// 2^24 - 1, the largest value the 24-bit VXLAN VNI can hold.
constexpr std::uint32_t kVniMax = 16777215;

Problem check_bgp(const Bgp& b) {
  if (b.asn == 0) return problem("bgp.asn 非法:不能为 0");
  if (!is_ipv4_text(b.router_id)) return problem("bgp.router_id 非法:{}(需为合法 IPv4)", b.router_id);
  if (b.keepalive == 0 || b.hold_time == 0) return problem("bgp.keepalive / hold_time 不能为 0");
  // Both values are widened first, so 3 * keepalive is not computed in a narrower type. For
  // example, keepalive 30 passes with hold_time 90 but fails with 89.
  if (std::uint32_t{b.hold_time} < 3 * std::uint32_t{b.keepalive}) {
    return problem("bgp.hold_time({})应 ≥ keepalive({})的 3 倍,否则邻居会周期性误判掉线", b.hold_time, b.keepalive);
  }
  // Together with the next check, this leaves 2..255 as the accepted range.
  if (b.ebgp_multihop <= 1) {
    return problem(
        "bgp.ebgp_multihop={} 太小:跨地域对端通常十几跳(实测 62↔46 为 14 跳),TTL 会在途中耗尽导致 BGP 永远停在 "
        "Connect,建议 64",
        b.ebgp_multihop);
  }
  if (b.ebgp_multihop > 255) {
    return problem("bgp.ebgp_multihop={} 越界:FRR 只接受 1..255,建议 64", b.ebgp_multihop);
  }
  if (b.rt_as == 0) return problem("bgp.rt_as 非法:不能为 0(各节点 ASN 不同,必须靠统一 rt_as 对齐 route-target)");
  return std::nullopt;
}

// The checks run in order for each neighbour, so a malformed address is reported before a
// self-reference or a duplicate is.
Problem check_neighbors(const Bgp& b, const Underlay& u) {
  std::set<std::string> seen;
  for (const BgpNeighbor& n : b.neighbors) {
    if (!is_ipv4_text(n.peer_vtep)) return problem("bgp 邻居地址非法:{}", n.peer_vtep);
    if (n.peer_vtep == u.vtep_ip) return problem("bgp 邻居 {} 指向自身 VTEP —— 邻居不能是自己", n.peer_vtep);
    if (n.peer_asn == 0) return problem("bgp 邻居 {} 的 ASN 不能为 0", n.peer_vtep);
    // Duplicates are compared as text, so two spellings of one address are not caught here.
    if (!seen.insert(n.peer_vtep).second) return problem("bgp 邻居 {} 重复", n.peer_vtep);
  }
  return std::nullopt;
}

// What the network rules remember across networks.
struct NetSeen {
  // Every VNI accepted so far, so a VNI reused by a later network fails.
  std::set<std::uint32_t> vnis;
  // The bridge and VXLAN interface names from all networks in one set, so a bridge name may not
  // equal another network's VXLAN name either.
  std::set<std::string> ifnames;
  // Only subnets that parsed and overlapped nothing are added.
  std::vector<std::pair<std::string, std::uint32_t>> subnets;  // (subnet, vni), network order
};

// The range check comes before the insert, so an out-of-range VNI never enters the set.
Problem check_net_identity(const Network& n, NetSeen& seen) {
  if (n.vni < 1 || n.vni > kVniMax) return problem("VNI 非法:{}(需 1..16777215)", n.vni);
  if (!seen.vnis.insert(n.vni).second) return problem("VNI {} 重复 —— 一网络一 VNI", n.vni);
  for (const std::string& name : {network_bridge_ifname(n), network_vxlan_ifname(n)}) {
    if (!ifname_valid(name)) {
      return problem("VNI {} 的接口名非法:{}(需 ≤{} 字节、字母开头、仅含字母数字 _ . -)", n.vni, name, kIfnameMax);
    }
    if (!seen.ifnames.insert(name).second) return problem("接口名 {} 被多个网络重复使用", name);
  }
  return std::nullopt;
}

Problem check_net_transport(const Network& n, const Underlay& u) {
  if (n.mtu < 512 || n.mtu > 9000) return problem("VNI {} 的 mtu 非法:{}(需 512..9000)", n.vni, n.mtu);
  // The sum is computed in 64 bits so it cannot wrap. Example: underlay 1500 with mtu 1400 gives
  // 1528, which fails and suggests 1372. The std::min keeps the suggestion at 0 when the underlay
  // MTU is below 128.
  if (std::uint64_t{n.mtu} + kVxlanOverhead > u.mtu) {
    return problem(
        "VNI {} 的 mtu({})+VXLAN 封装开销({})超过 underlay mtu({}):大包会被静默丢弃,请把网络 MTU 降到 {} 以内", n.vni,
        n.mtu, kVxlanOverhead, u.mtu, u.mtu - std::min(u.mtu, kVxlanOverhead));
  }
  if (n.vxlan_port == 0) return problem("VNI {} 的 vxlan_port 不能为 0", n.vni);
  return std::nullopt;
}

Problem check_net_subnet(const Network& n, NetSeen& seen) {
  // A network with no subnet skips the overlap check and is not recorded, so it can never clash.
  if (n.subnet.empty()) return std::nullopt;
  if (!cidr_parse(n.subnet)) {
    return problem("VNI {} 的 subnet 非法:{}(需为 CIDR,如 192.168.100.0/24)", n.vni, n.subnet);
  }
  // Each new subnet is compared against every earlier accepted one, so the cost is quadratic in
  // the number of networks.
  for (const auto& [subnet, vni] : seen.subnets) {
    if (cidr_overlap(n.subnet, subnet)) {
      return problem("网段冲突:VNI {} 的 {} 与 VNI {} 的 {} 重叠", n.vni, n.subnet, vni, subnet);
    }
  }
  seen.subnets.emplace_back(n.subnet, n.vni);
  return std::nullopt;
}

Problem check_net_services(const Network& n) {
  if (!n.gateway.empty()) {
    if (!is_ipv4_text(n.gateway)) return problem("VNI {} 的网关 {} 不是合法 IPv4", n.vni, n.gateway);
    // The gateway is only tested for membership when a subnet is set.
    if (!n.subnet.empty() && !cidr_contains(n.gateway, n.subnet)) {
      return problem("VNI {} 的网关 {} 不在业务网段 {} 内", n.vni, n.gateway, n.subnet);
    }
  }
  for (const std::string& dns : n.dns) {
    if (!is_ipv4_text(dns)) return problem("VNI {} 的 DNS {} 不是合法 IPv4", n.vni, dns);
  }
  return std::nullopt;
}

Problem check_terminals(const Network& n) {
  for (const Terminal& t : n.terminals) {
    if (!ifname_valid(t.netns)) return problem("VNI {} 的 netns 名非法:{}", n.vni, t.netns);
    if (!ifname_valid(t.veth)) return problem("VNI {} 的 veth 名非法:{}", n.vni, t.veth);
    // The veth's peer is named by appending "p", so that name must also pass the interface-name
    // rule. A veth name at the length limit therefore fails.
    std::string peer = t.veth + "p";
    if (!ifname_valid(peer)) {
      return problem("VNI {} 的 veth 名 {} 太长:对端名 {} 超出 {} 字节", n.vni, t.veth, peer, kIfnameMax);
    }
    if (!cidr_parse(t.address)) {
      return problem("VNI {} 的终端地址非法:{}(需为 CIDR,如 192.168.100.11/24)", n.vni, t.address);
    }
  }
  return std::nullopt;
}

// The part of an egress address before its first "/".
std::string_view host_part(std::string_view cidr) { return cidr.substr(0, cidr.find('/')); }

Problem check_egress_ip(const Network& n) {
  // Trimmed first, so an egress address of only whitespace counts as unset.
  std::string_view e = trim(n.egress_ip);
  if (e.empty()) return std::nullopt;
  auto egress = cidr_parse(e);
  if (!egress) return problem("VNI {} 的出口地址非法:{}(需为 CIDR,如 192.168.100.254/24)", n.vni, e);
  std::string_view h = host_part(e);
  if (!trim(n.subnet).empty()) {
    if (!cidr_contains(h, n.subnet)) {
      return problem(
          "VNI {} 的出口地址 {} 不在业务网段 {} 里 ——                              终端 ARP 不到它,配了也不会生效",
          n.vni, e, n.subnet);
    }
    // If the trimmed subnet does not parse, the prefix comparison is skipped.
    auto subnet = cidr_parse(n.subnet);
    if (subnet && subnet->prefix != egress->prefix) {
      return problem("VNI {} 的出口地址掩码 /{} 与业务网段 {} 不一致", n.vni, egress->prefix, n.subnet);
    }
  }
  std::string_view gw = trim(n.gateway);
  // Compared as trimmed text against the host part without its mask.
  if (!gw.empty() && gw == h) {
    return problem(
        "VNI {} 的出口地址不能等于网关 {} —— 网关是 anycast(每个节点都配),                         "
        "指向它只会就近从本地出。出口地址必须是全网唯一的另一个地址",
        n.vni, n.gateway);
  }
  return std::nullopt;
}

Problem check_via_egress(const Network& n) {
  std::string_view v = trim(n.via_egress);
  if (v.empty()) return std::nullopt;
  if (!is_ipv4_text(v)) {
    return problem("VNI {} 的「走哪个出口」非法:{}(要填出口节点的地址,如 192.168.100.254,不带掩码)", n.vni, v);
  }
  if (!trim(n.subnet).empty() && !cidr_contains(v, n.subnet)) {
    return problem("VNI {} 的出口 {} 不在业务网段 {} 里 —— 本节点根本 ARP 不到它", n.vni, v, n.subnet);
  }
  std::string_view gw = trim(n.gateway);
  if (!gw.empty() && gw == v) {
    return problem(
        "VNI {} 不能把出口指向网关 {}:网关是 anycast(每个节点都有),指它等于「就近从本地出」—— "
        "那就是不选出口的默认行为,留空即可",
        n.vni, n.gateway);
  }
  // When egress_ip is empty its host part is empty and never equals the non-empty v, so this only
  // fires when an egress address is set.
  if (v == host_part(trim(n.egress_ip))) {
    return problem("VNI {} 的出口指向了本节点自己的出口地址 {} —— 出网流量会原地打转。本节点要从自己出网的话把这项留空",
                   n.vni, v);
  }
  return std::nullopt;
}

// The checks run in order and the first problem ends the chain. Identity runs first, so a
// network's VNI and names are in seen before any later check.
Problem check_network(const Network& n, const Underlay& u, NetSeen& seen) {
  Problem e = check_net_identity(n, seen);
  if (!e) e = check_net_transport(n, u);
  if (!e) e = check_net_subnet(n, seen);
  if (!e) e = check_net_services(n);
  if (!e) e = check_terminals(n);
  if (!e) e = check_egress_ip(n);
  if (!e) e = check_via_egress(n);
  return e;
}

}  // namespace

// The neighbours are checked only if the BGP scalars pass. The network loop stops at the first
// failing network. A fresh NetSeen per call keeps separate validations independent.
Validation node_role_validate(const NodeConfig& cfg) {
  Problem e = check_bgp(cfg.bgp);
  if (!e) e = check_neighbors(cfg.bgp, cfg.underlay);
  NetSeen seen;
  for (std::size_t i = 0; !e && i < cfg.networks.size(); ++i) e = check_network(cfg.networks[i], cfg.underlay, seen);
  if (e) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace qf::mesh0
