// The mapping target check: address rules, then the route PowerShell
// reports, through the simulated host (model answers and the kernel of a
// namespace).

#include "client/tunnel/map_target.hpp"
#include "client/tunnel/route_probe.hpp"
#include "client/tunnel/subnet.hpp"
#include "tests/client/tunnel/ipv4_literal.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

namespace qf::client {
namespace {

// The refusal endings, appended to the target address in the expected texts.
const std::string kNotPrivate = " 不是私网地址:临时映射只能指向客户内网机器";
const std::string kNotOnLink = " 不在本机任何直连网段里(要经网关转发才能到)—— 临时映射只能指向你此刻所在局域网里的机器";

TEST(MapTarget, Rules) {
  const std::vector<std::string> company{"10.8.0.0/16", "garbage", "192.168.50.0/24"};
  const std::optional<TunnelRange> tunnel{{v4("100.64.3.7"), 24}};
  struct Case {
    std::string target;
    std::string route_output;  // what the route query prints
    std::optional<std::string> refusal;
    bool tunnel_given = true;
  } cases[] = {
      {"8.8.8.8", "", "8.8.8.8" + kNotPrivate},
      {"100.128.0.1", "", "100.128.0.1" + kNotPrivate},
      {"172.32.0.1", "", "172.32.0.1" + kNotPrivate},
      {"172.31.255.254", "0.0.0.0|Ethernet\r\n", std::nullopt},
      {"100.64.0.1", "0.0.0.0|Ethernet\r\n", std::nullopt},
      {"10.8.4.4", "0.0.0.0|Ethernet\r\n", "10.8.4.4 在公司业务网段 10.8.0.0/16 内 —— 公司内网不需要映射,直接访问即可"},
      {"192.168.50.9", "0.0.0.0|Ethernet\r\n",
       "192.168.50.9 在公司业务网段 192.168.50.0/24 内 —— 公司内网不需要映射,直接访问即可"},
      {"100.64.3.200", "0.0.0.0|Ethernet\r\n", "100.64.3.200 在组网 IP 段内,不能作为映射目标"},
      {"100.64.3.200", "0.0.0.0|Ethernet\r\n", std::nullopt, false},
      {"192.168.1.20", "192.168.1.1|Ethernet\r\n", "192.168.1.20" + kNotOnLink},
      {"192.168.1.20", "", "192.168.1.20" + kNotOnLink},
      {"192.168.1.20", "0.0.0.0 Ethernet\r\n", "192.168.1.20" + kNotOnLink},
      {"192.168.1.20", "0.0.0.0|wg0\r\n", "192.168.1.20 经隧道口 wg0 可达,不是本机直连网段里的机器"},
      {"192.168.1.20", " 0.0.0.0 | tun7 \r\n", "192.168.1.20 经隧道口 tun7 可达,不是本机直连网段里的机器"},
      {"192.168.1.20", "0.0.0.0|Wi-Fi wg\r\n", std::nullopt},
      {"192.168.1.20", "0.0.0.0|\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    qf::test::WinSimHost host;
    // The planted standard output is what the route query prints for this case.
    host.add_fault({{"form", "ps-find-route-hop"}, {"stdout", c.route_output}});
    auto r = map_target_check(v4(c.target), company, c.tunnel_given ? tunnel : std::nullopt);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << c.target << " " << c.route_output;
      EXPECT_EQ(r.error(), *c.refusal);
    } else {
      EXPECT_TRUE(r.has_value()) << c.target << " " << c.route_output << ": " << r.error();
    }
    // Only a target that passes the address rules costs a PowerShell run.
    bool asked = !host.calls("ps-find-route-hop").empty();
    // Only refusals reached after the route query contain 直连: the not-on-link text and the
    // tunnel-interface text. Every accepted target also asked.
    bool route_answer = !c.refusal || c.refusal->find("直连") != std::string::npos;
    EXPECT_EQ(asked, route_answer) << c.target;
  }
}

// The target address is written into the script. The script prints NextHop|InterfaceAlias from
// element 1 of Find-NetRoute's result, the shape the Rules cases parse.
TEST(MapTarget, ScriptNamesTheTarget) {
  qf::test::WinSimHost host;
  host.add_fault({{"form", "ps-find-route-hop"}, {"stdout", "0.0.0.0|Ethernet\r\n"}});
  ASSERT_TRUE(map_target_check(v4("192.168.1.20"), {}, std::nullopt).has_value());
  auto scripts = host.scripts("ps-find-route-hop");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            "$r = (Find-NetRoute -RemoteIPAddress 192.168.1.20 -ErrorAction SilentlyContinue)[1]; if ($r) { "
            "\"$($r.NextHop)|$($r.InterfaceAlias)\" }");
}

TEST(MapTarget, AgreesWithTheKernelOfANamespace) {
  // Building the namespace and its links needs root.
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("maptgt");
  for (auto cmd :
       {"ip link add Ethernet type veth peer name ethp", "ip link set ethp up",
        "ip addr add 192.168.60.2/24 dev Ethernet", "ip link set Ethernet up",
        "ip link add wg0 type veth peer name wg0p", "ip link set wg0p up", "ip addr add 10.77.0.1/24 dev wg0",
        "ip link set wg0 up", "ip route add default via 192.168.60.1 dev Ethernet"}) {
    ASSERT_EQ(ns.exec(cmd), 0) << cmd;
  }
  // In mirror mode the simulated host answers route queries from the kernel routes of the
  // namespace it runs in.
  qf::test::WinSimHost host(nlohmann::json{{"mode", "mirror"}});
  struct Case {
    std::string target;
    std::string dev_in_kernel;
    bool gateway;
    bool accepted;
  } cases[] = {
      {"192.168.60.9", "Ethernet", false, true},
      {"172.20.0.5", "Ethernet", true, false},
      {"10.77.0.9", "wg0", false, false},
  };
  for (const auto& c : cases) {
    // The kernel's own choice of device and gateway is checked first, so the case agrees with what
    // map_target_check will be told.
    auto got = ns.exec_out("ip route get " + c.target);
    EXPECT_NE(got.find("dev " + c.dev_in_kernel), std::string::npos) << got;
    EXPECT_EQ(got.find(" via ") != std::string::npos, c.gateway) << got;
    // in_netns runs the check inside the namespace, so the mirrored route query sees that
    // namespace's table.
    auto r = qf::test::in_netns(ns, [&] { return map_target_check(v4(c.target), {}, std::nullopt); });
    EXPECT_EQ(r.has_value(), c.accepted) << c.target << ": " << (r ? "" : r.error());
  }
  auto r = qf::test::in_netns(ns, [&] { return map_target_check(v4("10.77.0.9"), {}, std::nullopt); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "10.77.0.9 经隧道口 wg0 可达,不是本机直连网段里的机器");
}

// The cases show a case-sensitive match at the start of the alias. WG0, quillfern, mesh0 and "
// wg0" are not tunnel aliases, while wg and names that begin with Quillfern are.
TEST(RouteProbe, TunnelAliases) {
  struct Case {
    std::string alias;
    bool tunnel;
  } cases[] = {{"qfc0", true}, {"utun3", true}, {"Quillfern", true}, {"Quillfern Mesh", true}, {"tun", true},
               {"wg0", true},  {"wg", true},    {"WG0", false},      {"quillfern", false},     {"Ethernet", false},
               {"w", false},   {"", false},     {"mesh0", false},    {" wg0", false}};
  for (const auto& c : cases) EXPECT_EQ(is_tunnel_alias(c.alias), c.tunnel) << c.alias;
}

// gateway_route_probe gives the alias only for a prefix narrower than /0, whatever the alias is,
// as mesh0 shows. The default route and empty output give nothing.
TEST(RouteProbe, OnlyANarrowerRouteGivesAnAlias) {
  struct Case {
    std::string output;
    std::optional<std::string> alias;
  } cases[] = {
      {"0.0.0.0/0|Ethernet\r\n", std::nullopt},
      {"10.0.0.0/8|mesh0\r\n", "mesh0"},
      {"100.64.0.1/32|wg0\r\n", "wg0"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    qf::test::WinSimHost host;
    host.add_fault({{"form", "ps-find-route-prefix"}, {"stdout", c.output}});
    EXPECT_EQ(gateway_route_probe(*ip_addr_parse("100.64.0.1")), c.alias) << c.output;
  }
}

// subnet_parse trims spaces, drops a leading + or zeros in the prefix, and keeps host bits. Each
// kind of error has its own text carrying the input as given: a missing slash, a bad address, or a
// prefix that is empty, negative, a bare + or over 32.
TEST(Subnet, ParseAndContain) {
  struct Case {
    std::string text;
    std::string result;  // normalised text or error text
  } cases[] = {
      {" 10.8.0.0/16 ", "10.8.0.0/16"},
      {"10.8.0.0/016", "10.8.0.0/16"},
      {"10.8.1.7/16", "10.8.1.7/16"},
      {"10.8.0.0/+16", "10.8.0.0/16"},
      {"10.8.0.0", "网段格式不对:10.8.0.0"},
      {"10.8.0/16", "网段地址非法:10.8.0/16"},
      {"10.08.0.0/16", "网段地址非法:10.08.0.0/16"},
      {"10.8.0.0/33", "前缀长度非法:10.8.0.0/33"},
      {"10.8.0.0/", "前缀长度非法:10.8.0.0/"},
      {"10.8.0.0/-1", "前缀长度非法:10.8.0.0/-1"},
      {" 10.8.0.0/+ ", "前缀长度非法: 10.8.0.0/+ "},
  };
  for (const auto& c : cases) {
    auto r = subnet_parse(c.text);
    // One column holds both the normalised text and the error text.
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.text;
  }
  // Both sides are masked with the prefix, so host bits in the subnet text do not matter. /0
  // contains every address, and text without a prefix contains none.
  EXPECT_TRUE(subnet_contains_ip("0.0.0.0/0", v4("198.51.100.1")));
  EXPECT_TRUE(subnet_contains_ip("203.0.113.0/24", v4("203.0.113.77")));
  EXPECT_TRUE(subnet_contains_ip("203.0.113.9/24", v4("203.0.113.77")));
  EXPECT_FALSE(subnet_contains_ip("203.0.113.0/24", v4("203.0.114.1")));
  EXPECT_FALSE(subnet_contains_ip("203.0.113.0", v4("203.0.113.0")));
}

}  // namespace
}  // namespace qf::client
