// The network-change reconciler through the simulated host in model mode,
// its waits replaced so that ticks run at once.

#include "client/tunnel/reconciler.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/client/tunnel/route_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qf::client {
namespace {

using nlohmann::json;
using route_model::lan_host;
using route_model::StateHome;

// Drives the reconciler that re-pins host routes when the default gateway changes, through the
// simulated host in model mode. A tick compares the host's current default route with the
// remembered gateway. It then re-adds each pinned host route through the new hop, records the
// result in the table and the state file, and returns whether it acted. tunnel_reconciler_run
// repeats ticks between waits taken from ReconcilerWaits, whose sleep and stop callbacks the last
// two tests replace to count waits and raise the stop. kOld matches lan_host's default route, so
// an unchanged host stays quiet.
const DefaultGateway kOld{"192.168.1.1", "12"};

// lan_host() with the three pinned host routes of a running full tunnel.
json pinned_host() {
  auto h = lan_host();
  for (auto ip : {"203.0.113.5", "8.8.8.8", "1.1.1.1"}) {
    // Each pinned host route is a /32 via the old gateway on interface 12, as in pinned_table.
    h["routes"].push_back({{"prefix", std::string(ip) + "/32"}, {"next_hop", "192.168.1.1"}, {"if_index", 12}});
  }
  // Interface 7 is the one that the new default routes go through.
  h["interfaces"].push_back({{"index", 7}, {"alias", "Wi-Fi"}, {"metric_v4", 5}});
  return h;
}

std::vector<HostRoute> pinned_table() {
  return {{"203.0.113.5", "192.168.1.1", "12", false},
          {"8.8.8.8", "192.168.1.1", "12", false},
          {"1.1.1.1", "192.168.1.1", "12", false}};
}

void set_default(qf::test::WinSimHost& host, const std::string& hop, int index) {
  auto h = host.host();
  // routes[0] is taken to be the default route; set_default replaces it, and one case below erases
  // it.
  h["routes"][0] = {{"prefix", "0.0.0.0/0"}, {"next_hop", hop}, {"if_index", index}, {"metric", 0}};
  host.set_host(h);
}

TEST(RouteReconciler, OneOfThreeRepinsFailsAndIsRetried) {
  StateHome home;
  qf::test::WinSimHost host(pinned_host());
  set_default(host, "10.1.1.1", 7);
  host.add_fault({{"form", "route-add"},
                  {"arg", "8.8.8.8"},
                  {"times", 1},
                  {"exit", 1},
                  {"stdout", "The route addition failed: busy\r\n"}});
  qf::test::LogLines log;
  HostRouteTable table;
  table.routes = pinned_table();
  auto gw = kOld;
  EXPECT_TRUE(reconciler_tick(table, gw, {}, [] { return false; }));
  EXPECT_EQ(gw, kOld) << "the remembered gateway stays after a failure";
  EXPECT_EQ(table.routes, (std::vector<HostRoute>{{"203.0.113.5", "10.1.1.1", "7", false},
                                                  {"8.8.8.8", "192.168.1.1", "12", false},
                                                  {"1.1.1.1", "10.1.1.1", "7", false}}));
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 重钉宿主路由 8.8.8.8 → 10.1.1.1(7) 失败:route add 8.8.8.8 mask "
                      "255.255.255.255 10.1.1.1 if 7 失败:The route addition failed: busy;保留在表里,下一拍重试"),
            1u);
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 宿主绕行路由有 1 条没钉上,下一拍(5s)重试"), 1u);
  EXPECT_EQ(log.count("重钉到"), 0u);
  // The state file holds the same mixed table, with each dev written as a string.
  EXPECT_EQ(json::parse(home.read()), json::parse(R"([{"dev":"7","gw":"10.1.1.1","ip":"203.0.113.5","v6":false},
      {"dev":"12","gw":"192.168.1.1","ip":"8.8.8.8","v6":false},{"dev":"7","gw":"10.1.1.1","ip":"1.1.1.1","v6":false}])"));
  // The next tick re-pins all three again.
  host.clear_journal();
  // The current default still differs from gw, so all three routes are re-added, not just the
  // failed one, and gw moves to the new gateway.
  EXPECT_TRUE(reconciler_tick(table, gw, {}, [] { return false; }));
  EXPECT_EQ(gw, (DefaultGateway{"10.1.1.1", "7"}));
  EXPECT_EQ(host.calls("route-add").size(), 3u);
  EXPECT_EQ(log.count("默认网关变了:宿主绕行路由已重钉到 10.1.1.1(7)"), 1u);
  // And the one after is quiet.
  host.clear_journal();
  // The default route and gw now agree, so the tick returns false and adds nothing.
  EXPECT_FALSE(reconciler_tick(table, gw, {}, [] { return false; }));
  EXPECT_TRUE(host.calls("route-add").empty());
}

TEST(RouteReconciler, WhatCountsAsAChange) {
  struct Case {
    std::string name;
    std::function<void(qf::test::WinSimHost&)> change;
    bool repinned;
  } cases[] = {
      {"nothing", [](qf::test::WinSimHost&) {}, false},
      {"only the interface index", [](qf::test::WinSimHost& h) { set_default(h, "192.168.1.1", 7); }, true},
      {"no default route at the moment",
       [](qf::test::WinSimHost& h) {
         auto j = h.host();
         j["routes"].erase(0);
         h.set_host(j);
       },
       false},
  };
  // A changed interface index alone counts as a change; with no default route at all, the tick
  // does nothing and returns false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateHome home;
    qf::test::WinSimHost host(pinned_host());
    c.change(host);
    HostRouteTable table;
    table.routes = pinned_table();
    auto gw = kOld;
    EXPECT_EQ(reconciler_tick(table, gw, {}, [] { return false; }), c.repinned);
    EXPECT_EQ(!host.calls("route-add").empty(), c.repinned);
  }
}

TEST(RouteReconciler, OnlyTheIpv6GatewayRoute) {
  StateHome home;
  auto h = lan_host();
  h["interfaces"][0]["dns_v4"] = {"9.9.9.9"};
  qf::test::WinSimHost host(h);
  set_default(host, "10.1.1.1", 12);
  HostRouteTable table;
  table.routes = {{"2001:db8::5", "fe80::1", "12", true}};
  auto gw = kOld;
  EXPECT_TRUE(reconciler_tick(table, gw, {}, [] { return false; }));
  EXPECT_TRUE(host.calls("ps-host-route-count").empty()) << "nothing to look for: missing is false";
  EXPECT_TRUE(host.calls("netsh-delete-route6").empty());
  ASSERT_EQ(table.routes.size(), 2u);
  EXPECT_EQ(table.routes[0].ip, "2001:db8::5");
  EXPECT_EQ(table.routes[1], (HostRoute{"9.9.9.9", "10.1.1.1", "12", false}));
}

TEST(RouteReconciler, StopDuringAWaitRunsNoCommand) {
  StateHome home;
  qf::test::WinSimHost host(pinned_host());
  std::atomic<int> sleeps{0};
  std::atomic<bool> stop{false};
  auto table = std::make_shared<HostRouteTable>();
  table->routes = pinned_table();
  std::size_t calls_before_stop = 0;
  // Every wait asks for 500 ms; the stop is raised during the 23rd wait, after the journal size is
  // saved.
  ReconcilerWaits waits{[&](std::chrono::milliseconds d) {
                          EXPECT_EQ(d, std::chrono::milliseconds(500));
                          if (++sleeps == 23) {  // the third wait
                            calls_before_stop = host.journal().size();
                            stop = true;
                          }
                        },
                        [&] { return stop.load(); }};
  tunnel_reconciler_run({}, table, kOld, {}, waits);
  EXPECT_EQ(sleeps.load(), 23);
  EXPECT_EQ(calls_before_stop, 4u) << "two quiet ticks, two queries each";
  // Nothing ran after the stop was raised.
  EXPECT_EQ(host.journal().size(), calls_before_stop);
}

TEST(RouteReconciler, StopIsReadBeforeEveryWait) {
  qf::test::WinSimHost host(pinned_host());
  auto stop = *stop_handle_new();
  auto table = std::make_shared<HostRouteTable>();
  // Real half-second sleeps and the real stop flag. The third wait holds
  // until the stop is raised; the waits that begin after it are counted (a
  // time bound would fail on a busy machine).
  std::atomic<int> waits{0}, waits_after_stop{0};
  std::atomic<bool> in_third{false}, stopped{false};
  ReconcilerWaits real{[&](std::chrono::milliseconds d) {
                         if (stopped) ++waits_after_stop;
                         if (++waits == 3) {
                           in_third = true;
                           in_third.notify_all();
                           // The third wait blocks here until the main thread has set the stop
                           // handle, so any later wait would be counted.
                           stopped.wait(false);
                         }
                         std::this_thread::sleep_for(d);
                       },
                       [stop] { return stop_handle_is_set(stop); }};
  std::thread t([&] { tunnel_reconciler_run(stop, table, kOld, {}, real); });
  in_third.wait(false);
  // The handle is set before stopped is raised, so the third wait resumes only once the stop is
  // visible.
  stop_handle_signal(stop);
  stopped = true;
  stopped.notify_all();
  t.join();
  EXPECT_EQ(waits_after_stop.load(), 0) << "the flag is read before every wait";
  EXPECT_EQ(waits.load(), 3);
  // The journal stays empty, so no tick ran during these three waits.
  EXPECT_TRUE(host.journal().empty());
}

}  // namespace
}  // namespace qf::client
