// The simulated host in mirror mode: the queries read the kernel of the
// namespace they run in, and route changes go to that kernel, never to the
// machine's own namespace.

#include "client/tunnel/command_run.hpp"
#include "client/tunnel/route_queries.hpp"
#include "tests/client/tunnel/ipv4_literal.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qf::client {
namespace {

using nlohmann::json;

// A namespace with two uplinks (veth pairs), each with a default route.
struct TwoUplinks {
  // Compares the client's route queries and route commands with a real Linux network namespace
  // while the simulated host runs in mirror mode. TwoUplinks builds that namespace with two
  // uplinks. Each test starts a WinSimHost and runs the code under test inside the namespace
  // through in_netns. It then checks the answers against `ip -j` output or against the kernel's
  // table for the same namespace. The last test calls a route command outside any namespace and
  // expects a refusal, which the host records in its journal.
  qf::test::NetNs ns{"mirror"};
  TwoUplinks() {
    // Metric 20 on up2 beats metric 30 on up1, so the kernel's default route leaves through up2.
    for (auto cmd :
         {"ip link add up1 type veth peer name up1p", "ip link set up1p up", "ip addr add 192.0.2.2/24 dev up1",
          "ip link set up1 up", "ip link add up2 type veth peer name up2p", "ip link set up2p up",
          "ip addr add 198.51.100.2/24 dev up2", "ip link set up2 up",
          "ip route add default via 192.0.2.1 dev up1 metric 30",
          "ip route add default via 198.51.100.1 dev up2 metric 20"}) {
      EXPECT_EQ(ns.exec(cmd), 0) << cmd;
    }
  }
  json route_get(const std::string& to) const {
    // Parsed without exceptions; output that is not JSON, or an empty array, gives an empty
    // object, so value("dev", "") then yields an empty string.
    auto j = json::parse(ns.exec_out("ip -j route get " + to), nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : json::object();
  }
  std::string ifindex(const std::string& dev) const {
    auto j = json::parse(ns.exec_out("ip -j link show " + dev), nullptr, false);
    return j.is_array() && !j.empty() ? std::to_string(j[0].value("ifindex", 0)) : "";
  }
};

TEST(WinSimMirror, DefaultGatewayAndLookupAgreeWithTheKernel) {
  QF_REQUIRE_ROOT();
  TwoUplinks net;
  qf::test::WinSimHost host({{"mode", "mirror"}, {"interfaces", {{{"alias", "up2"}, {"metric_v4", 5}}}}});
  auto kernel = net.route_get("8.8.8.8");
  ASSERT_EQ(kernel.value("dev", ""), "up2");
  // Run inside the namespace, default_gateway_v4 must name the kernel's gateway and must give
  // up2's numeric index as dev, not its alias.
  auto gw = qf::test::in_netns(net.ns, [] { return default_gateway_v4(); });
  ASSERT_TRUE(gw.has_value());
  EXPECT_EQ(gw->gw, kernel.value("gateway", ""));
  EXPECT_EQ(gw->dev, net.ifindex("up2"));

  struct Case {
    std::string to;
    bool specific;
  } cases[] = {{"8.8.8.8", false}, {"198.51.100.77", true}, {"192.0.2.77", true}};
  for (const auto& c : cases) {
    auto k = net.route_get(c.to);
    auto found = qf::test::in_netns(net.ns, [&] { return route_lookup(v4(c.to)); });
    ASSERT_TRUE(found.has_value()) << c.to;
    EXPECT_EQ(found->alias, k.value("dev", "")) << c.to;
    EXPECT_EQ(found->specific, c.specific) << c.to;
  }
}

TEST(WinSimMirror, RouteChangesReachTheNamespaceKernel) {
  QF_REQUIRE_ROOT();
  TwoUplinks net;
  qf::test::WinSimHost host({{"mode", "mirror"}, {"interfaces", {{{"alias", "up1"}, {"metric_v4", 7}}}}});
  auto idx = net.ifindex("up1");
  auto add = qf::test::in_netns(net.ns, [&] {
    // No metric is given here, so the kernel metric checked below is up1's interface metric 7
    // alone.
    std::vector<std::string> args{"add", "203.0.113.9", "mask", "255.255.255.255", "192.0.2.1", "if", idx};
    return command_run("route", args);
  });
  ASSERT_TRUE(add.has_value()) << add.error();
  auto shown = net.ns.exec_out("ip -4 route show 203.0.113.9/32");
  EXPECT_NE(shown.find("via 192.0.2.1 dev up1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("metric 7"), std::string::npos) << "kernel metric = route + interface metric: " << shown;
  std::vector<platform::Ipv4Bytes> pinned{v4("203.0.113.9")};
  EXPECT_FALSE(qf::test::in_netns(net.ns, [&] { return host_routes_missing(pinned); }));

  auto del = qf::test::in_netns(net.ns, [&] {
    std::vector<std::string> args{"delete", "203.0.113.9", "mask", "255.255.255.255"};
    return command_run("route", args);
  });
  ASSERT_TRUE(del.has_value()) << del.error();
  EXPECT_EQ(net.ns.exec_out("ip -4 route show 203.0.113.9/32"), "");
  EXPECT_TRUE(qf::test::in_netns(net.ns, [&] { return host_routes_missing(pinned); }));
}

TEST(WinSimMirror, RefusesToChangeTheMachinesOwnNamespace) {
  QF_REQUIRE_ROOT();
  // No interface has this index, so even a stand-in that failed to refuse
  // could not add the route here.
  const char* allow = std::getenv("QF_HOST_NETWORK");
  // Copied because unsetenv may invalidate the pointer getenv returned; it is put back right after
  // the command, before any ASSERT can return early.
  std::string saved = allow ? allow : "";
  ::unsetenv("QF_HOST_NETWORK");
  qf::test::WinSimHost host(nlohmann::json{{"mode", "mirror"}});
  std::vector<std::string> args{"add", "10.213.0.0", "mask", "255.255.0.0", "0.0.0.0", "if", "4000000000"};
  auto r = command_run("route", args);
  if (allow) ::setenv("QF_HOST_NETWORK", saved.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("refusing to change the network of this machine's own namespace"), std::string::npos)
      << r.error();
  EXPECT_EQ(qf::test::sh_out("ip -4 route show 10.213.0.0/16"), "");
  auto calls = host.calls("route-add");
  ASSERT_EQ(calls.size(), 1u);
  // The attempt is still journalled, exactly once, and marked refused.
  EXPECT_TRUE(calls[0].value("refused", false));
}

}  // namespace
}  // namespace qf::client
