// Company subnets routed into the tunnel, through the simulated host in
// model mode.

#include "client/tunnel/company_routes.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/client/tunnel/route_model.hpp"

#include <gtest/gtest.h>

namespace qf::client {
namespace {

using route_model::journal_lines;
using route_model::lan_host;
using route_model::target;
using Lines = std::vector<std::string>;

TEST(CompanyRoutes, SubnetIsRoutedAsItsNetwork) {
  struct Case {
    std::string subnet;
    Lines journal;
  } cases[] = {
      {" 10.8.0.0/16 ", {"ps-prefix-count-v4 10.8.0.0/16", "route-add add 10.8.0.0 mask 255.255.0.0 10.77.0.1 if 30"}},
      {"10.8.0.0/016", {"ps-prefix-count-v4 10.8.0.0/16", "route-add add 10.8.0.0 mask 255.255.0.0 10.77.0.1 if 30"}},
      {"10.8.1.7/16", {"ps-prefix-count-v4 10.8.0.0/16", "route-add add 10.8.0.0 mask 255.255.0.0 10.77.0.1 if 30"}},
      {"172.16.5.0/24",
       {"ps-prefix-count-v4 172.16.5.0/24", "route-add add 172.16.5.0 mask 255.255.255.0 10.77.0.1 if 30"}},
  };
  for (const auto& c : cases) {
    // A fresh host per case keeps each journal to that case's calls alone.
    qf::test::WinSimHost host(lan_host());
    auto r = route_add_subnet(target(), c.subnet);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, SubnetRoute::Added);
    EXPECT_EQ(journal_lines(host), c.journal) << c.subnet;
  }
}

TEST(CompanyRoutes, ExistingRouteIsLeftAlone) {
  qf::test::WinSimHost host(lan_host());
  qf::test::LogLines log;
  // Already routed on the LAN; and the masked network is what is looked for.
  for (auto subnet : {"192.168.1.0/24", "192.168.1.77/24"}) {
    auto r = route_add_subnet(target(), subnet);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, SubnetRoute::Existing);
  }
  EXPECT_TRUE(host.calls("route-add").empty());
  // The full warning line carries its level and log target. It is written once, for the first
  // subnet.
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 网段 192.168.1.0/24 本机已有路由(与本地网络重叠?),不覆盖 —— "
                      "这一段将走本地网络而不是隧道"),
            1u);
  EXPECT_EQ(log.count("网段 192.168.1.77/24 本机已有路由"), 1u);
}

// An empty reply, a reply that is not a number, and a count of 0 all lead to an add. A presence
// answer that cannot be read is treated as no route.
TEST(CompanyRoutes, PresenceCheckTroubleStillAdds) {
  for (std::string out : {"", "n/a", "0"}) {
    qf::test::WinSimHost host(lan_host());
    host.add_fault({{"form", "ps-prefix-count-v4"}, {"stdout", out}});
    EXPECT_EQ(route_add_subnet(target(), "10.0.0.0/8"), SubnetRoute::Added) << out;
  }
}

TEST(CompanyRoutes, Step) {
  qf::test::WinSimHost host(lan_host());
  qf::test::LogLines log;
  Lines subnets{"203.0.113.0/24", "10.0.0.0/8", "192.168.1.0/24"};
  ASSERT_TRUE(company_routes_add(subnets, target(), "203.0.113.5:4500").has_value());
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 网段 203.0.113.0/24 覆盖了网关端点 203.0.113.5,不路进隧道(否则握手包会进"
                      "自己的隧道);请管理员检查该网的业务网段"),
            1u);
  EXPECT_EQ(log.count("INFO qf_client::tunnel: 已路进隧道:10.0.0.0/8 → Quillfern"), 1u);
  // Only the added subnet gets a 已路进隧道 line. Skipped and existing subnets are not reported as
  // routed.
  EXPECT_EQ(log.count("已路进隧道"), 1u);
  EXPECT_EQ(journal_lines(host),
            (Lines{"ps-prefix-count-v4 10.0.0.0/8", "route-add add 10.0.0.0 mask 255.0.0.0 10.77.0.1 if 30",
                   "ps-prefix-count-v4 192.168.1.0/24"}));
}

TEST(CompanyRoutes, UnresolvableEndpointSkipsNothing) {
  qf::test::WinSimHost host(lan_host());
  Lines subnets{"203.0.113.0/24"};
  ASSERT_TRUE(company_routes_add(subnets, target(), "no-such-host.invalid:4500").has_value());
  EXPECT_EQ(host.calls("route-add").size(), 1u);
}

// Subnets are handled in order, and the first error returns at once. In case one, 10.1 is added
// and 10.2 fails, which makes two route-add calls; 10.3 is never tried. In the parse cases, the
// count is the adds made before the bad entry.
TEST(CompanyRoutes, FirstErrorEndsTheStep) {
  struct Case {
    Lines subnets;
    std::string error;
    std::size_t adds;
  } cases[] = {
      {{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"},
       "route add 10.2.0.0 mask 255.255.0.0 10.77.0.1 if 30 失败:The route addition failed: boom",
       2},
      {{"10.1.0.0/16", "10.8.0.0", "10.3.0.0/16"}, "网段格式不对:10.8.0.0", 1},
      {{"10.08.0.0/16"}, "网段地址非法:10.08.0.0/16", 0},
      {{"10.8.0.0/-1"}, "前缀长度非法:10.8.0.0/-1", 0},
  };
  for (const auto& c : cases) {
    qf::test::WinSimHost host(lan_host());
    host.add_fault({{"form", "route-add"},
                    {"arg", "10.2.0.0"},
                    {"exit", 1},
                    {"stdout", "The route addition failed: boom\r\n\r\n"}});
    auto r = company_routes_add(c.subnets, target(), "203.0.113.5:4500");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(host.calls("route-add").size(), c.adds) << c.error;
  }
}

}  // namespace
}  // namespace qf::client
