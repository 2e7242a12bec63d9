// The route queries through the simulated host in model mode: the journal
// holds each exact script, and the answers are read as the client reads
// PowerShell's output.

#include "client/tunnel/route_queries.hpp"
#include "platform/process.hpp"
#include "tests/client/tunnel/ipv4_literal.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qf::client {
namespace {

using nlohmann::json;

// The exact script the IPv4 default-gateway query must send. It sorts the default routes by
// RouteMetric plus InterfaceMetric, keeps the first, and prints "NextHop ifIndex".
constexpr std::string_view kDefaultV4Script =
    "Get-NetRoute -DestinationPrefix 0.0.0.0/0 -AddressFamily IPv4 | Sort-Object { $_.RouteMetric + "
    "$_.InterfaceMetric } | Select-Object -First 1 | ForEach-Object { \"$($_.NextHop) $($_.ifIndex)\" }";

// Two IPv4 default routes, so the metric sum decides between Ethernet (12) and Wi-Fi (17). The LAN
// /24 sits on Wi-Fi. The only ::/0 route is on Ethernet, and wg0 has no IPv6 metric.
json two_uplink_host() {
  return {{"mode", "model"},
          {"interfaces",
           {{{"index", 12}, {"alias", "Ethernet"}, {"metric_v4", 25}, {"metric_v6", 25}},
            {{"index", 17}, {"alias", "Wi-Fi"}, {"metric_v4", 5}, {"metric_v6", 5}},
            {{"index", 30}, {"alias", "wg0"}, {"metric_v4", 5}}}},
          {"routes",
           {{{"prefix", "0.0.0.0/0"}, {"next_hop", "192.168.1.1"}, {"if_index", 12}, {"metric", 10}},
            {{"prefix", "0.0.0.0/0"}, {"next_hop", "10.0.0.1"}, {"if_index", 17}, {"metric", 20}},
            {{"prefix", "192.168.1.0/24"}, {"if_index", 17}, {"metric", 0}},
            {{"prefix", "::/0"}, {"next_hop", "fe80::1"}, {"if_index", 12}, {"metric", 0}}}}};
}

TEST(RouteQueries, LowestMetricSumWins) {
  qf::test::WinSimHost host(two_uplink_host());  // sums: Ethernet 10 + 25 = 35, Wi-Fi 20 + 5 = 25
  EXPECT_EQ(default_gateway_v4(), (DefaultGateway{"10.0.0.1", "17"}));
  EXPECT_EQ(default_gateway_v6(), (DefaultGateway{"fe80::1", "12"}));
  // The journal shows one script per family, so each query asks exactly once.
  auto scripts = host.scripts("ps-default-route-v4");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], kDefaultV4Script);
  EXPECT_EQ(host.scripts("ps-default-route-v6").size(), 1u);
}

// The only default route is on-link, with no next hop. The v4 answer keeps the index with an empty
// gateway, and with no ::/0 route the v6 query finds nothing.
TEST(RouteQueries, OnLinkDefaultRouteHasNoGateway) {
  qf::test::WinSimHost host({{"mode", "model"},
                             {"interfaces", {{{"index", 17}, {"alias", "Ethernet"}}}},
                             {"routes", {{{"prefix", "0.0.0.0/0"}, {"if_index", 17}}}}});
  EXPECT_EQ(default_gateway_v4(), (DefaultGateway{"", "17"}));
  EXPECT_EQ(default_gateway_v6(), std::nullopt);
}

TEST(RouteQueries, DefaultGatewayAnswers) {
  struct Case {
    bool v6;
    std::string output;
    std::optional<DefaultGateway> want;
  } cases[] = {
      {false, "192.168.1.1 12\r\n", DefaultGateway{"192.168.1.1", "12"}},
      {false, "0.0.0.0 17\r\n", DefaultGateway{"", "17"}},
      {false, "  10.0.0.1\t+7 extra\r\n", DefaultGateway{"10.0.0.1", "+7"}},
      {false, "192.168.1.1 -1\r\n", std::nullopt},
      {false, "192.168.1.1 12a\r\n", std::nullopt},
      {false, "192.168.1.1 4294967296\r\n", std::nullopt},
      {false, "192.168.1.1\r\n", std::nullopt},
      {false, "192.168.01.1 12\r\n", std::nullopt},
      {false, "", std::nullopt},
      {true, "fe80::1 12\r\n", DefaultGateway{"fe80::1", "12"}},
      {true, ":: 9\r\n", DefaultGateway{"::", "9"}},
      {true, "fe80::1\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh host per case, so the fault answers this one query only.
    qf::test::WinSimHost host;
    host.add_fault({{"form", c.v6 ? "ps-default-route-v6" : "ps-default-route-v4"}, {"stdout", c.output}});
    auto got = c.v6 ? default_gateway_v6() : default_gateway_v4();
    EXPECT_EQ(got, c.want) << c.output;
  }
}

TEST(RouteQueries, RouteLookupThroughTheModel) {
  qf::test::WinSimHost host(two_uplink_host());
  EXPECT_EQ(route_lookup(v4("8.8.8.8")), (RouteLookup{"Wi-Fi", false, "0.0.0.0/0"}));
  EXPECT_EQ(route_lookup(v4("192.168.1.77")), (RouteLookup{"Wi-Fi", true, "192.168.1.0/24"}));
  auto scripts = host.scripts("ps-find-route-prefix");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0],
            "$r = (Find-NetRoute -RemoteIPAddress 8.8.8.8 -ErrorAction SilentlyContinue)[1]; if ($r) { "
            "\"$($r.DestinationPrefix)|$($r.InterfaceAlias)\" }");
}

TEST(RouteQueries, RouteLookupAnswers) {
  struct Case {
    std::string output;
    std::optional<RouteLookup> want;
  } cases[] = {
      {"0.0.0.0/0|Ethernet\r\n", RouteLookup{"Ethernet", false, "0.0.0.0/0"}},
      {"192.168.1.0/24|Wi-Fi\r\n", RouteLookup{"Wi-Fi", true, "192.168.1.0/24"}},
      {" 10.0.0.0/8 | wg0 \r\n", RouteLookup{"wg0", true, "10.0.0.0/8"}},
      {"::/0|Ethernet\r\n", RouteLookup{"Ethernet", true, "::/0"}},
      {"0.0.0.0/0|\r\n", RouteLookup{"", false, "0.0.0.0/0"}},
      {"", std::nullopt},
      {"0.0.0.0/0 Ethernet\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    qf::test::WinSimHost host;
    host.add_fault({{"form", "ps-find-route-prefix"}, {"stdout", c.output}});
    EXPECT_EQ(route_lookup(v4("10.1.2.3")), c.want) << c.output;
  }
}

TEST(RouteQueries, HostRoutesMissingAsksOnceForTheDistinctPrefixes) {
  json h = two_uplink_host();
  h["routes"].push_back({{"prefix", "1.1.1.1/32"}, {"next_hop", "192.168.1.1"}, {"if_index", 12}});
  qf::test::WinSimHost host(h);
  std::vector<platform::Ipv4Bytes> addrs{v4("8.8.8.8"), v4("1.1.1.1"), v4("1.1.1.1")};
  EXPECT_TRUE(host_routes_missing(addrs));
  auto scripts = host.scripts("ps-host-route-count");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '1.1.1.1/32','8.8.8.8/32' -ErrorAction "
            "SilentlyContinue | Select-Object -ExpandProperty DestinationPrefix -Unique | Measure-Object).Count");

  h["routes"].push_back({{"prefix", "8.8.8.8/32"}, {"next_hop", "192.168.1.1"}, {"if_index", 12}});
  h["routes"].push_back({{"prefix", "8.8.8.8/32"}, {"next_hop", "10.0.0.1"}, {"if_index", 17}});
  host.set_host(h);
  EXPECT_FALSE(host_routes_missing(addrs));

  host.clear_journal();
  // An empty list answers false without any console call.
  EXPECT_FALSE(host_routes_missing({}));
  EXPECT_TRUE(host.journal().empty()) << "an empty list asks nothing";
}

TEST(RouteQueries, HostRoutesMissingAnswers) {
  struct Case {
    std::string output;
    bool missing;
  } cases[] = {{"1\r\n", true},  {"2\r\n", false}, {"+1\r\n", true},  {"0\r\n", true},
               {"x\r\n", false}, {"", false},      {"-1\r\n", false}, {"1 2\r\n", false}};
  std::vector<platform::Ipv4Bytes> addrs{v4("1.1.1.1"), v4("1.1.1.1"), v4("8.8.8.8")};
  for (const auto& c : cases) {
    qf::test::WinSimHost host;
    host.add_fault({{"form", "ps-host-route-count"}, {"stdout", c.output}});
    EXPECT_EQ(host_routes_missing(addrs), c.missing) << c.output;
  }
}

TEST(RouteQueries, PowerShellMissingMeansNothingThere) {
  // Pointing the tools folder at an empty directory leaves no PowerShell to run. Every query then
  // answers as if nothing were there.
  auto empty = std::filesystem::temp_directory_path() / ("qf-no-tools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  platform::process_set_tools_dir_override(empty);
  std::vector<platform::Ipv4Bytes> addrs{v4("1.1.1.1")};
  EXPECT_EQ(default_gateway_v4(), std::nullopt);
  EXPECT_EQ(default_gateway_v6(), std::nullopt);
  EXPECT_EQ(route_lookup(v4("1.1.1.1")), std::nullopt);
  EXPECT_FALSE(host_routes_missing(addrs));
  // Clearing the override lets later tests find the tools again.
  platform::process_set_tools_dir_override({});
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace qf::client
