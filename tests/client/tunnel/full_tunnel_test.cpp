// The full tunnel through the simulated host in model mode: the exact
// console commands, the host route table and its file, the log lines.

#include "client/tunnel/full_tunnel.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/client/tunnel/route_model.hpp"

#include <gtest/gtest.h>

namespace qf::client {
namespace {

using nlohmann::json;
using route_model::journal_lines;
using route_model::lan_host;
using route_model::StateHome;
using route_model::target;
using Lines = std::vector<std::string>;

const std::vector<std::string> kCompany = {"10.0.0.0/8"};

// Holds the inputs of one full_tunnel_start call, so a case can change the endpoint or the DNS
// list before start(). table and dns_bypass are filled by the call and checked afterwards.
struct Attempt {
  HostRouteTable table;
  std::vector<std::string> dns_bypass;
  // The values are the IPv4 endpoint, an empty IPv6 endpoint and the company DNS list. The cases
  // change them through spec.endpoint, spec.endpoint_v6 and spec.dns.
  FullTunnelSpec spec{"203.0.113.5:4500", "", {"10.0.0.53"}};
  TunnelRouteTarget tgt = target();

  std::expected<FullTunnelStart, std::string> start() {
    return full_tunnel_start(table, "10.77.0.2", 24, kCompany, spec, dns_bypass, tgt);
  }
};

TEST(FullTunnel, MainExample) {
  StateHome home;
  qf::test::WinSimHost host(lan_host());
  qf::test::LogLines log;
  Attempt run;
  auto r = run.start();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->gateway, (DefaultGateway{"192.168.1.1", "12"}));
  EXPECT_EQ(journal_lines(host), (Lines{
                                     "ps-default-route-v4",
                                     "ps-find-route-prefix 203.0.113.5",
                                     "route-delete-host delete 203.0.113.5 mask 255.255.255.255",
                                     "route-add add 203.0.113.5 mask 255.255.255.255 192.168.1.1 if 12",
                                     "ps-dns-servers-v4",
                                     "ps-find-route-prefix 192.168.1.1",
                                     "ps-find-route-prefix 8.8.8.8",
                                     "route-delete-host delete 8.8.8.8 mask 255.255.255.255",
                                     "route-add add 8.8.8.8 mask 255.255.255.255 192.168.1.1 if 12",
                                     "ps-prefix-count-v4 0.0.0.0/1",
                                     "route-add add 0.0.0.0 mask 128.0.0.0 10.77.0.1 if 30",
                                     "ps-prefix-count-v4 128.0.0.0/1",
                                     "route-add add 128.0.0.0 mask 128.0.0.0 10.77.0.1 if 30",
                                 }));
  // The pinned routes appear in the order they were made, both IPv4 and via the LAN gateway.
  EXPECT_EQ(run.table.routes, (std::vector<HostRoute>{{"203.0.113.5", "192.168.1.1", "12", false},
                                                      {"8.8.8.8", "192.168.1.1", "12", false}}));
  EXPECT_EQ(run.dns_bypass, (Lines{"8.8.8.8"}));
  // The state file holds the same two routes as compact JSON, with keys in sorted order.
  EXPECT_EQ(home.read(), R"([{"dev":"12","gw":"192.168.1.1","ip":"203.0.113.5","v6":false},)"
                         R"({"dev":"12","gw":"192.168.1.1","ip":"8.8.8.8","v6":false}])");
  // The summary gives the bypassed DNS in list_form and names the company DNS that will take over.
  EXPECT_EQ(
      log.count(
          R"(INFO qf_client::tunnel: 已给现有系统 DNS ["8.8.8.8"] 钉上绕行路由;接下来尝试接管 DNS(公司 DNS:10.0.0.53))"),
      1u);
  EXPECT_EQ(log.count("INFO qf_client::tunnel: 全隧道已开:默认路由 → Quillfern,网关端点 203.0.113.5:4500 走原网关 "
                      "192.168.1.1(12)"),
            1u);
}

// The system DNS list of the Ethernet interface set to `servers`.
json with_dns(json h, std::vector<std::string> servers) {
  // Only the IPv4 DNS list of the first interface is replaced; the rest of the host description is
  // kept.
  h["interfaces"][0]["dns_v4"] = servers;
  return h;
}

// A system DNS server inside the company subnet or the mesh range goes through the tunnel, with a
// log line and no pin. A server equal to the endpoint is already covered by the endpoint's pin, so
// nothing more is pinned and the summary lists an empty set. With no company DNS, the server is
// pinned and a warning replaces the summary.
TEST(FullTunnel, SystemDnsServersThatNeedNoBypass) {
  struct Case {
    std::vector<std::string> dns;
    std::vector<std::string> company_dns;
    Lines pinned;
    std::string log;
  } cases[] = {
      // inside the company subnet, inside the mesh network
      {{"10.0.0.53", "10.77.0.9"}, {"10.0.0.53"}, {"203.0.113.5"}, "系统 DNS 10.0.0.53 在公司网段里,走隧道,不绕行"},
      {{"10.0.0.53", "10.77.0.9"}, {"10.0.0.53"}, {"203.0.113.5"}, "系统 DNS 10.77.0.9 在公司网段里,走隧道,不绕行"},
      // the gateway's endpoint itself: one host route only
      {{"203.0.113.5"}, {"10.0.0.53"}, {"203.0.113.5"}, "已给现有系统 DNS [] 钉上绕行路由"},
      // no company DNS: the warning instead of the summary
      {{"8.8.8.8"},
       {},
       {"203.0.113.5", "8.8.8.8"},
       R"(WARN qf_client::tunnel: 全隧道(DNS 除外):系统 DNS ["8.8.8.8"] 仍从本地网络出去)"},
  };
  for (const auto& c : cases) {
    StateHome home;
    qf::test::WinSimHost host(with_dns(lan_host(), c.dns));
    qf::test::LogLines log;
    Attempt run;
    run.spec.dns = c.company_dns;
    auto r = run.start();
    ASSERT_TRUE(r.has_value()) << r.error();
    Lines pinned;
    // Collects the pinned addresses in table order, so the comparison checks both which routes
    // were pinned and their sequence.
    for (const auto& h : run.table.routes) pinned.push_back(h.ip);
    EXPECT_EQ(pinned, c.pinned) << c.log;
    EXPECT_EQ(log.count(c.log), 1u) << c.log;
  }
}

TEST(FullTunnel, FailuresRollBackTheHostRoutes) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::string endpoint_v6;
    json fault;
    json extra_route;
    std::string error;
  } cases[] = {
      {"unresolvable endpoint", "no-such-host.invalid:4500", "", nullptr, nullptr,
       "开全隧道失败,已撤回改动:网关端点 no-such-host.invalid:4500 解析不出 IPv4,不能开全隧道"},
      {"route tool fails for 128.0.0.0/1", "203.0.113.5:4500", "",
       json{{"form", "route-add"},
            {"arg", "128.0.0.0"},
            {"skip", 1},
            {"exit", 1},
            {"stdout", "The route addition failed: nope\r\n"}},
       nullptr,
       "开全隧道失败,已撤回改动:route add 128.0.0.0 mask 128.0.0.0 10.77.0.1 if 30 失败:The route addition failed: "
       "nope"},
      {"IPv6 endpoint without an IPv6 default route", "203.0.113.5:4500", "[2001:db8::5]:4500", nullptr, nullptr,
       "开全隧道失败,已撤回改动:网关只有 IPv6 端点(2001:db8::5),但本机没有 IPv6 默认路由,不能开全隧道"},
      {"half-default route on Ethernet", "203.0.113.5:4500", "", nullptr,
       json{{"prefix", "0.0.0.0/1"}, {"next_hop", "192.168.1.1"}, {"if_index", 12}},
       "开全隧道失败,已撤回改动:0.0.0.0/1 已有不经隧道的路由,全隧道会被它截走"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateHome home;
    auto h = lan_host();
    // The extra route is planted in the JSON before the host is built from it.
    if (!c.extra_route.is_null()) h["routes"].push_back(c.extra_route);
    qf::test::WinSimHost host(h);
    if (!c.fault.is_null()) host.add_fault(c.fault);
    Attempt run;
    run.spec.endpoint = c.endpoint;
    run.spec.endpoint_v6 = c.endpoint_v6;
    auto r = run.start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(run.table.routes.empty());
    EXPECT_FALSE(home.has_file());
    // Only the default route, the LAN and whatever the test planted remain:
    // every host route pinned before the failure was deleted again.
    // (the host file is held here: a loop over a part of a temporary reads freed memory)
    const auto state = host.host();
    // Pins are the /32 routes, so finding none on the host shows that rollback deleted each one.
    for (const auto& route : state["routes"]) {
      EXPECT_FALSE(route["prefix"].get<std::string>().ends_with("/32")) << route.dump();
    }
  }
}

TEST(FullTunnel, HalfDefaultAlreadyInTheTunnelCounts) {
  StateHome home;
  auto h = lan_host();
  h["routes"].push_back({{"prefix", "0.0.0.0/1"}, {"next_hop", "10.77.0.1"}, {"if_index", 30}});
  qf::test::WinSimHost host(h);
  qf::test::LogLines log;
  Attempt run;
  ASSERT_TRUE(run.start().has_value());
  EXPECT_EQ(host.calls("ps-prefix-count-v4-if").size(), 1u);
  EXPECT_EQ(log.count("网段 0.0.0.0/1 本机已有路由"), 1u);
  EXPECT_EQ(host.calls("route-add").size(), 3u);  // two host routes and 128.0.0.0/1
}

TEST(FullTunnel, NoDefaultGatewaySkipsTheFullTunnel) {
  StateHome home;
  auto h = lan_host();
  // Removing this route takes the default gateway out of the host. After the single default-route
  // query, nothing else is asked.
  h["routes"].erase(0);
  qf::test::WinSimHost host(h);
  qf::test::LogLines log;
  Attempt run;
  auto r = run.start();
  ASSERT_TRUE(r.has_value());
  // Success with enabled false: the start goes on without changing the default route.
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 找不到系统默认网关,本次不改默认路由(只路业务网段)"), 1u);
  EXPECT_EQ(journal_lines(host), (Lines{"ps-default-route-v4"}));
}

// Given an IPv6 default route via fe80::1 on interface 12, the IPv6 endpoint is trimmed and
// lower-cased. It is pinned as a third host route with netsh, using that next hop, and recorded
// with v6 true.
TEST(FullTunnel, GatewayIpv6EndpointGetsAHostRoute) {
  StateHome home;
  auto h = lan_host();
  h["routes"].push_back({{"prefix", "::/0"}, {"next_hop", "fe80::1"}, {"if_index", 12}});
  qf::test::WinSimHost host(h);
  Attempt run;
  run.spec.endpoint_v6 = " [2001:DB8::5]:4500 ";
  ASSERT_TRUE(run.start().has_value());
  ASSERT_EQ(run.table.routes.size(), 3u);
  EXPECT_EQ(run.table.routes[2], (HostRoute{"2001:db8::5", "fe80::1", "12", true}));
  auto adds = host.calls("netsh-add-route6-hop");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["argv"],
            json({"interface", "ipv6", "add", "route", "2001:db8::5/128", "interface=12", "fe80::1", "store=active"}));
  EXPECT_NE(home.read().find(R"({"dev":"12","gw":"fe80::1","ip":"2001:db8::5","v6":true})"), std::string::npos);
}

// ipv6_capture returns the prefixes it counts as being on the tunnel, and ipv6_release deletes
// exactly those.
TEST(FullTunnel, Ipv6Capture) {
  {
    SCOPED_TRACE("IPv6 DNS present");
    auto h = lan_host();
    // The warning lists only 2001:4860:4860::8888 and not fe80::1. Having that DNS server makes
    // capture return nothing, so release runs no netsh at all.
    h["interfaces"][0]["dns_v6"] = {"fe80::1", "2001:4860:4860::8888"};
    qf::test::WinSimHost host(h);
    qf::test::LogLines log;
    auto captured = ipv6_capture(target());
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(log.count(R"(WARN qf_client::tunnel: 系统有 IPv6 DNS ["2001:4860:4860::8888"],本次不把 IPv6 收进隧道)"),
              1u);
    ipv6_release(target(), captured);
    EXPECT_TRUE(host.calls("netsh-add-route6").empty());
    EXPECT_TRUE(host.calls("netsh-delete-route6").empty());
  }
  {
    SCOPED_TRACE("::/1 fails, 8000::/1 kept");
    qf::test::WinSimHost host(lan_host());
    // The add for ::/1 fails and capture goes on with 8000::/1. It logs one warning and returns
    // only the prefix it added. Release then deletes just 8000::/1, leaving the host with its two
    // routes again.
    host.add_fault({{"form", "netsh-add-route6"}, {"arg", "::/1"}, {"exit", 1}, {"stdout", "Element not found."}});
    qf::test::LogLines log;
    auto captured = ipv6_capture(target());
    EXPECT_EQ(captured, (Lines{"8000::/1"}));
    EXPECT_EQ(log.count("WARN qf_client::tunnel: IPv6 ::/1 未能收进隧道:netsh interface ipv6 add route ::/1 "
                        "interface=30 store=active 失败:Element not found."),
              1u);
    EXPECT_EQ(log.count("未能收进隧道"), 1u);
    host.clear_journal();
    ipv6_release(target(), captured);
    EXPECT_EQ(journal_lines(host), (Lines{"netsh-delete-route6 interface ipv6 delete route 8000::/1 interface=30"}));
    EXPECT_TRUE(host.host()["routes"].size() == 2u) << host.host()["routes"].dump();
  }
  {
    SCOPED_TRACE("already present on the adapter");
    auto h = lan_host();
    // A ::/1 already on interface 30 is returned as captured without being added. netsh add
    // therefore runs once, for 8000::/1.
    h["routes"].push_back({{"prefix", "::/1"}, {"if_index", 30}});
    qf::test::WinSimHost host(h);
    EXPECT_EQ(ipv6_capture(target()), (Lines{"::/1", "8000::/1"}));
    EXPECT_EQ(host.calls("netsh-add-route6").size(), 1u);
  }
}

// list_form quotes each string, separates them with ", " and wraps the result in brackets, as seen
// in the DNS log lines.
TEST(FullTunnel, ListForm) {
  EXPECT_EQ(list_form(Lines{}), "[]");
  EXPECT_EQ(list_form(Lines{"8.8.8.8"}), R"(["8.8.8.8"])");
  EXPECT_EQ(list_form(Lines{"a", "b"}), R"(["a", "b"])");
}

}  // namespace
}  // namespace qf::client
