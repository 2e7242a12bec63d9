// Validation of a mesh node's BGP settings and networks (every role but the
// client role).

#include "config_test_support.hpp"
#include "mesh0/config/node_validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf::mesh0 {
namespace {

// change edits a copy of the valid baseline so that exactly the rule under test can fail.
struct RoleCase {
  const char* name;
  std::function<void(NodeConfig&)> change;
  std::string error;  // empty: passes
};

void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }

class RoleRule : public ::testing::TestWithParam<RoleCase> {};

// Validation stops at the first broken rule and returns its text. Cases that break two rules at
// once therefore pin down the order in which rules are checked.
TEST_P(RoleRule, GivesItsText) {
  NodeConfig cfg = test::valid_node();
  GetParam().change(cfg);
  auto r = node_config_validate(cfg);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// at(0) throws if the baseline ever has no network, instead of reading past the end.
Network& net0(NodeConfig& c) { return c.networks.at(0); }

// The returned reference points into the vector, so a later add_net may invalidate it. Each caller
// uses it before adding again. Fields other than vni and subnet keep their Network defaults.
Network& add_net(NodeConfig& c, std::uint32_t vni, std::string subnet = "") {
  Network n;
  n.vni = vni;
  n.subnet = std::move(subnet);
  c.networks.push_back(n);
  return c.networks.back();
}

// A role other than the one in the baseline still gets the BGP checks. The hold time must be at
// least three times the keepalive: 9 = 3×3 passes and 8 fails. ebgp_multihop must lie in 2..255.
INSTANTIATE_TEST_SUITE_P(
    Bgp, RoleRule,
    ::testing::Values(RoleCase{"NoBgpTable", [](auto& c) { c.bgp = Bgp{}; }, "bgp.asn 非法:不能为 0"},
                      RoleCase{"OtherRoleText",
                               [](auto& c) {
                                 c.role = "gateway";
                                 c.bgp.asn = 0;
                               },
                               "bgp.asn 非法:不能为 0"},
                      RoleCase{"RouterIdBad", [](auto& c) { c.bgp.router_id = " 10.0.0.1"; },
                               "bgp.router_id 非法: 10.0.0.1(需为合法 IPv4)"},
                      RoleCase{"KeepaliveZero", [](auto& c) { c.bgp.keepalive = 0; },
                               "bgp.keepalive / hold_time 不能为 0"},
                      RoleCase{"HoldZero", [](auto& c) { c.bgp.hold_time = 0; }, "bgp.keepalive / hold_time 不能为 0"},
                      RoleCase{"Hold9Keepalive3",
                               [](auto& c) {
                                 c.bgp.keepalive = 3;
                                 c.bgp.hold_time = 9;
                               },
                               ""},
                      RoleCase{"Hold8Keepalive3",
                               [](auto& c) {
                                 c.bgp.keepalive = 3;
                                 c.bgp.hold_time = 8;
                               },
                               "bgp.hold_time(8)应 ≥ keepalive(3)的 3 倍,否则邻居会周期性误判掉线"},
                      RoleCase{"HoldNoOverflow",
                               [](auto& c) {
                                 // 3 × 30000 = 90000. If the product were kept in 16 bits it would
                                 // wrap to 24464, which is below 65535 and would pass, so this
                                 // case expects the product to be computed without wrapping.
                                 c.bgp.keepalive = 30000;
                                 c.bgp.hold_time = 65535;
                               },
                               "bgp.hold_time(65535)应 ≥ keepalive(30000)的 3 倍,否则邻居会周期性误判掉线"},
                      RoleCase{"Multihop0", [](auto& c) { c.bgp.ebgp_multihop = 0; },
                               "bgp.ebgp_multihop=0 太小:跨地域对端通常十几跳(实测 62↔46 为 14 跳),TTL "
                               "会在途中耗尽导致 BGP 永远停在 Connect,建议 64"},
                      RoleCase{"Multihop1", [](auto& c) { c.bgp.ebgp_multihop = 1; },
                               "bgp.ebgp_multihop=1 太小:跨地域对端通常十几跳(实测 62↔46 为 14 跳),TTL "
                               "会在途中耗尽导致 BGP 永远停在 Connect,建议 64"},
                      RoleCase{"Multihop2", [](auto& c) { c.bgp.ebgp_multihop = 2; }, ""},
                      RoleCase{"Multihop255", [](auto& c) { c.bgp.ebgp_multihop = 255; }, ""},
                      RoleCase{"Multihop256", [](auto& c) { c.bgp.ebgp_multihop = 256; },
                               "bgp.ebgp_multihop=256 越界:FRR 只接受 1..255,建议 64"},
                      RoleCase{"RtAsZero", [](auto& c) { c.bgp.rt_as = 0; },
                               "bgp.rt_as 非法:不能为 0(各节点 ASN 不同,必须靠统一 rt_as 对齐 route-target)"},
                      RoleCase{"NeighborBadAddress", [](auto& c) { c.bgp.neighbors[0].peer_vtep = "10.255.0.2/32"; },
                               "bgp 邻居地址非法:10.255.0.2/32"},
                      RoleCase{"NeighborIsSelfBeforeAsn",
                               [](auto& c) {
                                 // This neighbor has both the node's own VTEP and ASN 0. The self
                                 // message wins, so the self check runs before the ASN check.
                                 c.bgp.neighbors[0] = {"10.255.0.1", 0};
                               },
                               "bgp 邻居 10.255.0.1 指向自身 VTEP —— 邻居不能是自己"},
                      RoleCase{"NeighborAsnZero", [](auto& c) { c.bgp.neighbors[0].peer_asn = 0; },
                               "bgp 邻居 10.255.0.2 的 ASN 不能为 0"},
                      RoleCase{"NeighborRepeated",
                               [](auto& c) {
                                 c.bgp.neighbors.push_back({"10.255.0.2", 65009});
                               },
                               "bgp 邻居 10.255.0.2 重复"},
                      RoleCase{"NeighborsBeforeNetworks",
                               [](auto& c) {
                                 // A bad neighbor ASN is reported ahead of the bad VNI, so
                                 // neighbors are validated before networks.
                                 c.bgp.neighbors[0].peer_asn = 0;
                                 net0(c).vni = 0;
                               },
                               "bgp 邻居 10.255.0.2 的 ASN 不能为 0"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A VNI must lie in 1..16777215. With the baseline underlay mtu of 1380 and 128 bytes of overhead,
// a network mtu of 1252 fits exactly and 1253 gives 1381, one too many. The veth limit is 14
// characters because the peer name appends 'p': 15 + 1 exceeds 15 bytes. A network with no subnet
// skips the overlap and gateway checks.
INSTANTIATE_TEST_SUITE_P(
    Networks, RoleRule,
    ::testing::Values(
        RoleCase{"Vni0", [](auto& c) { net0(c).vni = 0; }, "VNI 非法:0(需 1..16777215)"},
        RoleCase{"Vni16777216", [](auto& c) { net0(c).vni = 16777216; }, "VNI 非法:16777216(需 1..16777215)"},
        RoleCase{"Vni16777215", [](auto& c) { net0(c).vni = 16777215; }, ""},
        RoleCase{"VniRepeated", [](auto& c) { add_net(c, 100); }, "VNI 100 重复 —— 一网络一 VNI"},
        RoleCase{"DefaultNamesPass", [](auto& c) { add_net(c, 200); }, ""},
        RoleCase{"BridgeReusesVxlanName",
                 [](auto& c) {
                   add_net(c, 200);
                   // A network added with vni 200 gets the default vxlan name vx200, so this
                   // bridge name collides with it.
                   add_net(c, 300).bridge = "vx200";
                 },
                 "接口名 vx200 被多个网络重复使用"},
        RoleCase{"BridgeEqualsOwnVxlan",
                 [](auto& c) {
                   net0(c).bridge = "same";
                   net0(c).vxlan = "same";
                 },
                 "接口名 same 被多个网络重复使用"},
        RoleCase{"VxlanSingleSpace", [](auto& c) { net0(c).vxlan = " "; },
                 "VNI 100 的接口名非法: (需 ≤15 字节、字母开头、仅含字母数字 _ . -)"},
        RoleCase{"BridgeTooLong", [](auto& c) { net0(c).bridge = "br0123456789abcd"; },
                 "VNI 100 的接口名非法:br0123456789abcd(需 ≤15 字节、字母开头、仅含字母数字 _ . -)"},
        RoleCase{"Mtu511", [](auto& c) { net0(c).mtu = 511; }, "VNI 100 的 mtu 非法:511(需 512..9000)"},
        RoleCase{"Mtu9001", [](auto& c) { net0(c).mtu = 9001; }, "VNI 100 的 mtu 非法:9001(需 512..9000)"},
        RoleCase{"Mtu1252Fits", [](auto& c) { net0(c).mtu = 1252; }, ""},
        RoleCase{"Mtu1253TooBig", [](auto& c) { net0(c).mtu = 1253; },
                 "VNI 100 的 mtu(1253)+VXLAN 封装开销(128)超过 underlay mtu(1380):大包会被静默丢弃,请把网络 MTU 降到 "
                 "1252 以内"},
        RoleCase{"VxlanPortZero", [](auto& c) { net0(c).vxlan_port = 0; }, "VNI 100 的 vxlan_port 不能为 0"},
        RoleCase{"SubnetBad", [](auto& c) { net0(c).subnet = "192.168.100.0"; },
                 "VNI 100 的 subnet 非法:192.168.100.0(需为 CIDR,如 192.168.100.0/24)"},
        RoleCase{"SubnetSpaceOnly", [](auto& c) { net0(c).subnet = " "; },
                 "VNI 100 的 subnet 非法: (需为 CIDR,如 192.168.100.0/24)"},
        RoleCase{"SubnetOverlapNamesLaterFirst",
                 [](auto& c) {
                   // The gateway moves into the new subnet and the DNS and terminal lists are
                   // emptied, so only the overlap can fail. The later network, VNI 200, is named
                   // first in the message.
                   net0(c).subnet = "10.0.0.5/24";
                   net0(c).gateway = "10.0.0.1";
                   net0(c).dns = {};
                   net0(c).terminals = {};
                   add_net(c, 200, "10.0.0.128/25");
                 },
                 "网段冲突:VNI 200 的 10.0.0.128/25 与 VNI 100 的 10.0.0.5/24 重叠"},
        RoleCase{"SubnetsApart", [](auto& c) { add_net(c, 200, "192.168.101.0/24"); }, ""},
        RoleCase{"EmptySubnetSkipsOverlap", [](auto& c) { add_net(c, 200).gateway = "172.16.0.1"; }, ""},
        RoleCase{"GatewayNotIpv4", [](auto& c) { net0(c).gateway = "192.168.100.1/24"; },
                 "VNI 100 的网关 192.168.100.1/24 不是合法 IPv4"},
        RoleCase{"GatewayOutside", [](auto& c) { net0(c).gateway = "192.168.101.1"; },
                 "VNI 100 的网关 192.168.101.1 不在业务网段 192.168.100.0/24 内"},
        RoleCase{"DnsNotIpv4",
                 [](auto& c) {
                   // The first entry is valid, so the message names the second one.
                   net0(c).dns = {"1.1.1.1", "dns.local"};
                 },
                 "VNI 100 的 DNS dns.local 不是合法 IPv4"},
        RoleCase{"TerminalNetnsBad", [](auto& c) { net0(c).terminals[0].netns = "9ns"; },
                 "VNI 100 的 netns 名非法:9ns"},
        RoleCase{"TerminalVethBad", [](auto& c) { net0(c).terminals[0].veth = ""; }, "VNI 100 的 veth 名非法:"},
        RoleCase{"TerminalVeth14", [](auto& c) { net0(c).terminals[0].veth = "veth0123456789"; }, ""},
        RoleCase{"TerminalVeth15", [](auto& c) { net0(c).terminals[0].veth = "veth01234567890"; },
                 "VNI 100 的 veth 名 veth01234567890 太长:对端名 veth01234567890p 超出 15 字节"},
        RoleCase{"TerminalAddressBad", [](auto& c) { net0(c).terminals[0].address = "192.168.100.11"; },
                 "VNI 100 的终端地址非法:192.168.100.11(需为 CIDR,如 192.168.100.11/24)"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// egress_ip is trimmed, then must be a CIDR inside the subnet with the same prefix length and must
// not be the gateway. It is not compared with a subnet when the network has none. via_egress is a
// bare address, also trimmed, that must be inside the subnet and must not be the gateway or the
// node's own egress address.
INSTANTIATE_TEST_SUITE_P(
    Egress, RoleRule,
    ::testing::Values(
        RoleCase{"EgressValid", [](auto& c) { net0(c).egress_ip = " 192.168.100.254/24 "; }, ""},
        RoleCase{"EgressNoPrefix", [](auto& c) { net0(c).egress_ip = "192.168.100.254"; },
                 "VNI 100 的出口地址非法:192.168.100.254(需为 CIDR,如 192.168.100.254/24)"},
        RoleCase{"EgressOutside", [](auto& c) { net0(c).egress_ip = "192.168.1.254/24"; },
                 "VNI 100 的出口地址 192.168.1.254/24 不在业务网段 192.168.100.0/24 里 ——                              "
                 "终端 ARP 不到它,配了也不会生效"},
        RoleCase{"EgressMaskDiffers", [](auto& c) { net0(c).egress_ip = "192.168.100.254/25"; },
                 "VNI 100 的出口地址掩码 /25 与业务网段 192.168.100.0/24 不一致"},
        RoleCase{"EgressIsGateway", [](auto& c) { net0(c).egress_ip = "192.168.100.1/24"; },
                 "VNI 100 的出口地址不能等于网关 192.168.100.1 —— 网关是 anycast(每个节点都配),                        "
                 " 指向它只会就近从本地出。出口地址必须是全网唯一的另一个地址"},
        RoleCase{"EgressWithoutSubnet",
                 [](auto& c) {
                   // n is used before any other add_net, so the reference is still valid.
                   Network& n = add_net(c, 200);
                   n.egress_ip = "172.16.0.9/16";
                 },
                 ""},
        RoleCase{"ViaValid", [](auto& c) { net0(c).via_egress = "192.168.100.250"; }, ""},
        RoleCase{"ViaWithPrefix", [](auto& c) { net0(c).via_egress = "192.168.100.250/24"; },
                 "VNI 100 的「走哪个出口」非法:192.168.100.250/24(要填出口节点的地址,如 192.168.100.254,不带掩码)"},
        RoleCase{"ViaOutside", [](auto& c) { net0(c).via_egress = " 10.1.1.1 "; },
                 "VNI 100 的出口 10.1.1.1 不在业务网段 192.168.100.0/24 里 —— 本节点根本 ARP 不到它"},
        RoleCase{"ViaIsGateway", [](auto& c) { net0(c).via_egress = "192.168.100.1"; },
                 "VNI 100 不能把出口指向网关 192.168.100.1:网关是 anycast(每个节点都有),指它等于「就近从本地出」—— "
                 "那就是不选出口的默认行为,留空即可"},
        RoleCase{"ViaIsOwnEgress",
                 [](auto& c) {
                   // via_egress names the address of egress_ip without its prefix, which counts as
                   // pointing at the node itself.
                   net0(c).egress_ip = "192.168.100.254/24";
                   net0(c).via_egress = "192.168.100.254";
                 },
                 "VNI 100 的出口指向了本节点自己的出口地址 192.168.100.254 —— "
                 "出网流量会原地打转。本节点要从自己出网的话把这项留空"},
        RoleCase{"SecondNetworkChecked", [](auto& c) { add_net(c, 200, "10.20.0.0/16").dns = {"x"}; },
                 "VNI 200 的 DNS x 不是合法 IPv4"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace qf::mesh0
