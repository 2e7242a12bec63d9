// The routing code against the kernel of a client namespace (the stand-in
// console tools in mirror mode): the kernel's own route choice is the oracle.

#include "client/tunnel/company_routes.hpp"
#include "client/tunnel/console_run.hpp"
#include "client/tunnel/full_tunnel.hpp"
#include "client/tunnel/reconciler.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/client/tunnel/route_model.hpp"
#include "tests/support/routes_net.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace qf::client {
namespace {

using nlohmann::json;
using route_model::StateHome;
using Lines = std::vector<std::string>;

struct Net {
  qf::test::RoutesNet net;
  TunnelRouteTarget tgt{"Quillfern", "10.77.0.1", net.ifindex("Quillfern")};
  std::string eth = std::to_string(net.ifindex("Ethernet"));
};

std::expected<FullTunnelStart, std::string> full_tunnel(const Net& n, HostRouteTable& table, Lines& bypass,
                                                        const Lines& company = {"10.0.0.0/8"}) {
  static const FullTunnelSpec spec{"203.0.113.5:4500", "", {"10.0.0.53"}};
  return qf::test::in_netns(n.net.client,
                            [&] { return full_tunnel_start(table, "10.77.0.2", 24, company, spec, bypass, n.tgt); });
}

// Forks a process in the client namespace that starts the full tunnel, runs
// `then` on it when it started, writes 'y' (started) or 'n' to `ready_fd` and
// waits to be killed.
template <class Then>
pid_t fork_full_tunnel(const Net& n, int ready_fd, Then then) {
  return qf::test::in_netns(n.net.client, [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) {
      HostRouteTable table;
      Lines bypass;
      static const FullTunnelSpec spec{"203.0.113.5:4500", "", {"10.0.0.53"}};
      auto r = full_tunnel_start(table, "10.77.0.2", 24, Lines{"10.0.0.0/8"}, spec, bypass, n.tgt);
      if (r) then(table, *r);
      char ok = r ? 'y' : 'n';
      (void)::write(ready_fd, &ok, 1);
      while (true) ::pause();
    }
    return pid;
  });
}

// Lines of `ip route show` holding "/32" or a bare host address.
Lines host_lines(const std::string& routes) {
  Lines out;
  std::istringstream in(routes);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("203.0.113.5 ") || line.starts_with("8.8.8.8 ") || line.starts_with("9.9.9.9 ")) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(RoutesNetns, CompanySubnetsGoIntoTheTunnel) {
  QF_REQUIRE_ROOT();
  Net n;
  qf::test::WinSimHost host(n.net.host_json());
  qf::test::LogLines log;
  Lines subnets{"10.0.0.0/8", "192.168.1.0/24", "172.20.9.9/16", "203.0.113.0/24"};
  auto r = qf::test::in_netns(n.net.client, [&] { return company_routes_add(subnets, n.tgt, "203.0.113.5:4500"); });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(n.net.path_to("10.1.2.3"), "Quillfern 10.77.0.1");
  EXPECT_EQ(n.net.path_to("172.20.200.1"), "Quillfern 10.77.0.1");
  EXPECT_EQ(n.net.path_to("192.168.1.50"), "Ethernet") << "the LAN keeps its route";
  EXPECT_EQ(n.net.path_to("203.0.113.5"), "Ethernet 192.168.1.1") << "the endpoint's subnet is not routed";
  EXPECT_EQ(log.count("网段 192.168.1.0/24 本机已有路由(与本地网络重叠?)"), 1u);
  EXPECT_EQ(log.count("网段 203.0.113.0/24 覆盖了网关端点 203.0.113.5"), 1u);
  // The company DNS server behind the gateway answers through "Quillfern".
  EXPECT_EQ(n.net.client.exec("ping -c1 -W2 10.0.0.53 >/dev/null"), 0);
}

TEST(RoutesNetns, FullTunnelLeavesOnlyThePinnedAddressesOutside) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  HostRouteTable table;
  Lines bypass;
  auto r = full_tunnel(n, table, bypass);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->gateway, (DefaultGateway{"192.168.1.1", n.eth}));
  EXPECT_EQ(bypass, (Lines{"8.8.8.8"}));
  EXPECT_EQ(n.net.path_to("203.0.113.5"), "Ethernet 192.168.1.1");
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1");
  EXPECT_EQ(n.net.path_to("192.168.1.1"), "Ethernet");
  for (auto to : {"1.1.1.1", "9.9.9.9", "127.0.0.2", "200.1.2.3", "203.0.113.6", "10.0.0.53"}) {
    if (std::string_view(to).starts_with("127.")) continue;
    EXPECT_EQ(n.net.path_to(to), "Quillfern 10.77.0.1") << to;
  }
  // The file is what Python writes for the same records.
  auto python = qf::test::sh_out(
      "python3 -c 'import json; print(json.dumps([{\"ip\": \"203.0.113.5\", \"gw\": \"192.168.1.1\", \"dev\": \"" +
      n.eth + "\", \"v6\": False}, {\"ip\": \"8.8.8.8\", \"gw\": \"192.168.1.1\", \"dev\": \"" + n.eth +
      "\", \"v6\": False}], sort_keys=True, separators=(\",\", \":\")), end=\"\")'");
  EXPECT_EQ(home.read(), python);
  // Teardown of the host routes.
  qf::test::in_netns(n.net.client, [&] {
    host_routes_clear(table);
    return 0;
  });
  EXPECT_TRUE(host_lines(n.net.routes_v4()).empty()) << n.net.routes_v4();
  EXPECT_FALSE(home.has_file());
}

TEST(RoutesNetns, HalfDefaultRouteOnTheLanFailsTheFullTunnel) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  ASSERT_EQ(n.net.client.exec("ip route add 0.0.0.0/1 via 192.168.1.1 dev Ethernet"), 0);
  HostRouteTable table;
  Lines bypass;
  auto r = full_tunnel(n, table, bypass);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "开全隧道失败,已撤回改动:0.0.0.0/1 已有不经隧道的路由,全隧道会被它截走");
  EXPECT_TRUE(host_lines(n.net.routes_v4()).empty()) << n.net.routes_v4();
  EXPECT_FALSE(home.has_file());
  EXPECT_EQ(host.calls("route-add").size(), 2u) << "both host routes were pinned before the check";
}

TEST(RoutesNetns, LeftoversOfAKilledRunAreRemovedAtTheNextStart) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = fork_full_tunnel(n, ready[1], [](HostRouteTable&, const FullTunnelStart&) {});
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(ok, 'y');

  auto killed = n.net.routes_v4();
  auto pinned = host_lines(killed);
  ASSERT_EQ(pinned.size(), 2u) << killed;
  ASSERT_TRUE(home.has_file());

  qf::test::LogLines log;
  qf::test::in_netns(n.net.client, [] {
    host_routes_leftover_clean();
    return 0;
  });
  auto cleaned = n.net.routes_v4();
  // Exactly the pinned routes are gone; everything else stays.
  std::string expected = killed;
  for (const auto& line : pinned) expected.erase(expected.find(line + "\n"), line.size() + 1);
  EXPECT_EQ(cleaned, expected);
  EXPECT_FALSE(home.has_file());
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 清掉上次没撤干净的宿主路由 203.0.113.5(上次进程可能被强杀)"), 1u);
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 清掉上次没撤干净的宿主路由 8.8.8.8(上次进程可能被强杀)"), 1u);
}

// Where a run is killed while it pins host routes: at a console call of the
// full-tunnel set-up or, after a network change, of the reconciler's tick.
// `hang`: the call never acts (the run dies before it); otherwise it would act
// after a delay, when its owner is already dead (a tool that outlived its
// owner would finish then). No form: killed after the whole batch.
struct KillPoint {
  const char* name;
  bool in_reconciler;
  const char* form;
  const char* arg;
  bool hang;
};
void PrintTo(const KillPoint& c, std::ostream* os) { *os << c.name; }

const KillPoint kKillPoints[] = {
    {"BeforeTheEndpointIsPinned", false, "route-delete-host", "203.0.113.5", true},
    {"EndpointAddNeverActs", false, "route-add", "203.0.113.5", true},
    {"EndpointAddWaitingAtTheKill", false, "route-add", "203.0.113.5", false},
    {"BetweenTheEndpointAndTheDnsServers", false, "ps-dns-servers-v4", nullptr, true},
    {"BeforeTheDnsServerIsPinned", false, "route-delete-host", "8.8.8.8", true},
    {"DnsServerAddNeverActs", false, "route-add", "8.8.8.8", true},
    {"DnsServerAddWaitingAtTheKill", false, "route-add", "8.8.8.8", false},
    {"AtTheHalfDefaultRoute", false, "route-add", "0.0.0.0", false},
    {"AfterTheBatch", false, nullptr, nullptr, false},
    {"RepinNeverActs", true, "route-add", "203.0.113.5", true},
    {"RepinWaitingAtTheKill", true, "route-add", "8.8.8.8", false},
    {"NewDnsServerAddNeverActs", true, "route-add", "9.9.9.9", true},
    {"NewDnsServerAddWaitingAtTheKill", true, "route-add", "9.9.9.9", false},
};

class RoutesKillNetns : public ::testing::TestWithParam<KillPoint> {};

// The addresses with a /32 route in the client namespace.
std::set<std::string> host_route_ips(const Net& n) {
  std::set<std::string> out;
  for (const auto& line : host_lines(n.net.routes_v4())) out.insert(line.substr(0, line.find(' ')));
  return out;
}

// The addresses host_routes.json lists (none without the file).
std::set<std::string> recorded_ips(const StateHome& home) {
  std::set<std::string> out;
  if (!home.has_file()) return out;
  auto file = json::parse(home.read(), nullptr, false);
  if (!file.is_array()) return {"(not an array)"};
  for (const auto& r : file) out.insert(r.value("ip", std::string()));
  return out;
}

// True when no process but this one is left in the client namespace (the
// console tools of a killed run have ended).
bool tools_gone(const Net& n) {
  return qf::test::sh_out("ip netns pids " + n.net.client.name() + " | grep -vx " + std::to_string(::getpid())).empty();
}

// Whatever point the run dies at, every host route it leaves is recorded in
// the file, and the next start's clean-up leaves none.
TEST_P(RoutesKillNetns, EveryRouteLeftIsRecordedAndCleanedUp) {
  QF_REQUIRE_ROOT();
  const auto& c = GetParam();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  if (c.form != nullptr) {
    json rule = {{"form", c.form}, {"times", 1}};
    if (c.arg != nullptr) rule["arg"] = c.arg;
    // The re-pin adds the endpoint a second time.
    if (c.in_reconciler && std::string_view(c.arg) != "9.9.9.9") rule["skip"] = 1;
    rule[c.hang ? "hang" : "delay_ms"] = c.hang ? json(true) : json(2000);
    host.add_fault(rule);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = fork_full_tunnel(n, ready[1], [&](HostRouteTable& table, const FullTunnelStart& up) {
    if (!c.in_reconciler) return;
    // Another network with another DNS server, then one tick.
    (void)std::system("ip route replace default via 192.168.1.254 dev Ethernet metric 25");
    auto h = host.host();
    h["interfaces"][0]["dns_v4"] = {"192.168.1.254", "8.8.8.8", "9.9.9.9"};
    host.set_host(h);
    auto gw = up.gateway;
    reconciler_tick(table, gw, {}, [] { return false; });
  });
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  if (c.form != nullptr) {
    // The call has taken its fault: it is hanging or waiting now. (A state
    // read while it is being written counts for nothing.)
    ASSERT_TRUE(qf::test::wait_for(
        [&] {
          const auto h = host.host();
          return h.contains("interfaces") && h.value("faults", json::array()).empty();
        },
        120));
  } else {
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
  }
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (c.form != nullptr && c.hang) {
    // The hung tool never acts; it goes now.
    qf::test::sh("ip netns pids " + n.net.client.name() + " | grep -vx " + std::to_string(::getpid()) +
                 " | xargs -r kill -9");
  } else if (c.form != nullptr) {
    // Whatever the delayed tool does, it has done once it is gone.
    ASSERT_TRUE(qf::test::wait_for([&] { return tools_gone(n); }, 120));
  }
  const auto left = host_route_ips(n);
  const auto recorded = recorded_ips(home);
  EXPECT_TRUE(std::includes(recorded.begin(), recorded.end(), left.begin(), left.end()))
      << "left: " << json(left).dump() << ", recorded: " << json(recorded).dump();

  qf::test::in_netns(n.net.client, [] {
    host_routes_leftover_clean();
    return 0;
  });
  EXPECT_TRUE(host_route_ips(n).empty()) << n.net.routes_v4();
  EXPECT_FALSE(home.has_file());
}

INSTANTIATE_TEST_SUITE_P(Table, RoutesKillNetns, ::testing::ValuesIn(kKillPoints),
                         [](const auto& c) { return std::string(c.param.name); });

// A run killed while its route tool is adding the endpoint's route, and a
// restart at once: the tool dies with its owner, so it cannot add the route
// after the restart's clean-up (unrecorded, the route would stay until a
// reboot, and every later run would take it for a narrower route of the
// machine's own and neither pin nor record the endpoint).
TEST(RoutesNetns, ARouteToolDiesWithItsKilledRun) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  host.add_fault({{"form", "route-add"}, {"arg", "203.0.113.5"}, {"times", 1}, {"delay_ms", 3000}});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = fork_full_tunnel(n, ready[1], [](HostRouteTable&, const FullTunnelStart&) {});
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  ::close(ready[0]);
  // The add has taken its fault: it waits before it acts.
  ASSERT_TRUE(qf::test::wait_for(
      [&] {
        const auto h = host.host();
        return h.contains("interfaces") && h.value("faults", json::array()).empty();
      },
      120));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  qf::test::in_netns(n.net.client, [] {
    host_routes_leftover_clean();
    return 0;
  });
  ASSERT_TRUE(qf::test::wait_for([&] { return tools_gone(n); }, 120));
  EXPECT_TRUE(host_route_ips(n).empty()) << n.net.routes_v4();
  EXPECT_TRUE(recorded_ips(home).empty());
  EXPECT_TRUE(std::ranges::none_of(host.calls("route-add"), [](const json& j) { return j.value("fault", false); }))
      << "the delayed add never finished";

  // The next full tunnel pins and records the endpoint as usual.
  qf::test::LogLines log;
  HostRouteTable next;
  Lines next_bypass;
  ASSERT_TRUE(full_tunnel(n, next, next_bypass).has_value());
  EXPECT_TRUE(log.with("本机已有更具体的路由").empty());
  EXPECT_EQ(n.net.path_to("203.0.113.5"), "Ethernet 192.168.1.1");
  EXPECT_EQ(recorded_ips(home), (std::set<std::string>{"203.0.113.5", "8.8.8.8"}));
  EXPECT_EQ(std::ranges::count(next.routes, std::string("203.0.113.5"), &HostRoute::ip), 1);
  qf::test::in_netns(n.net.client, [&] {
    host_routes_clear(next);
    return 0;
  });
  EXPECT_TRUE(host_route_ips(n).empty()) << n.net.routes_v4();
}

// A route delete that hangs at teardown: the teardown goes on, the record
// stays in the file, and the next start's clean-up deletes the stale route
// before the full tunnel looks at the routes. On the next network the
// endpoint is then pinned through the new gateway.
TEST(RoutesNetns, AHungDeleteIsRetriedAtTheNextStart) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  HostRouteTable table;
  Lines bypass;
  ASSERT_TRUE(full_tunnel(n, table, bypass).has_value());
  // The limit of a tool that does answer even on a slow machine.
  console_limit_set(std::chrono::seconds(10));
  struct LimitBack {
    ~LimitBack() { console_limit_set(std::chrono::seconds(0)); }
  } back;
  host.add_fault({{"form", "route-delete-host"}, {"arg", "203.0.113.5"}, {"times", 1}, {"hang", true}});
  qf::test::in_netns(n.net.client, [&] {
    host_routes_clear(table);
    return 0;
  });
  EXPECT_EQ(host_route_ips(n), (std::set<std::string>{"203.0.113.5"})) << "the hung delete left its route";
  EXPECT_EQ(recorded_ips(home), (std::set<std::string>{"203.0.113.5"})) << "and its record";
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Quillfern 10.77.0.1") << "the other route is deleted";

  // The next start, on another network whose old gateway is gone.
  ASSERT_EQ(n.net.client.exec("ip route replace default via 192.168.1.254 dev Ethernet metric 25"), 0);
  // (Deleting the primary address takes the secondary 192.168.1.254 with it:
  // it is put back.)
  ASSERT_EQ(n.net.router.exec("ip addr del 192.168.1.1/24 dev lan"), 0);
  ASSERT_EQ(n.net.router.exec("ip addr replace 192.168.1.254/24 dev lan"), 0);
  qf::test::LogLines log;
  qf::test::in_netns(n.net.client, [] {
    host_routes_leftover_clean();
    return 0;
  });
  EXPECT_TRUE(host_route_ips(n).empty()) << n.net.routes_v4();
  HostRouteTable next;
  Lines next_bypass;
  auto r = full_tunnel(n, next, next_bypass);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->gateway, (DefaultGateway{"192.168.1.254", n.eth}));
  EXPECT_EQ(n.net.path_to("203.0.113.5"), "Ethernet 192.168.1.254");
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 清掉上次没撤干净的宿主路由 203.0.113.5(上次进程可能被强杀)"), 1u);
  EXPECT_TRUE(log.with("本机已有更具体的路由").empty());
  EXPECT_EQ(log.count("INFO qf_client::tunnel: 全隧道已开:默认路由 → Quillfern,网关端点 203.0.113.5:4500 走原网关 "
                      "192.168.1.254(" +
                      n.eth + ")"),
            1u);
  EXPECT_EQ(n.net.client.exec("ping -c1 -W2 203.0.113.5 >/dev/null"), 0) << "the endpoint answers";
  qf::test::in_netns(n.net.client, [&] {
    host_routes_clear(next);
    return 0;
  });
}

// Waits that run ticks at once: `at(n)` runs before the n-th sleep (from
// 0; ten sleeps per tick), and the thread stops at sleep `stop_at`.
struct Script {
  std::function<void(int)> at;
  int stop_at = 0;
  std::atomic<int> sleeps{0};
  std::atomic<bool> stop{false};
  ReconcilerWaits waits() {
    return {[this](std::chrono::milliseconds) {
              int n = sleeps++;
              if (n == stop_at) stop = true;
              if (at) at(n);
            },
            [this] { return stop.load(); }};
  }
};

TEST(RoutesNetns, ReconcilerFollowsTheNetwork) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  auto table = std::make_shared<HostRouteTable>();
  Lines bypass;
  auto r = full_tunnel(n, *table, bypass);
  ASSERT_TRUE(r.has_value()) << r.error();
  qf::test::LogLines log;
  Script script;
  script.stop_at = 40;
  script.at = [&](int i) {
    if (i == 0) {
      // Another network: a new default gateway and a new DNS server.
      n.net.client.exec("ip route replace default via 192.168.1.254 dev Ethernet metric 25");
      auto h = host.host();
      h["interfaces"][0]["dns_v4"] = {"192.168.1.254", "9.9.9.9"};
      host.set_host(h);
    }
    if (i == 10) host.clear_journal();
    if (i == 20) {
      EXPECT_TRUE(host.calls("route-add").empty()) << "the tick after the re-pin is quiet";
      n.net.client.exec("ip route del 203.0.113.5/32");
    }
  };
  qf::test::in_netns(n.net.client, [&] {
    tunnel_reconciler_run({}, table, r->gateway, {}, script.waits());
    return 0;
  });
  auto eth = n.eth;
  EXPECT_EQ(n.net.path_to("203.0.113.5"), "Ethernet 192.168.1.254");
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.254");
  EXPECT_EQ(n.net.path_to("9.9.9.9"), "Ethernet 192.168.1.254") << "a new DNS server under the full tunnel is pinned";
  EXPECT_EQ(n.net.path_to("1.1.1.1"), "Quillfern 10.77.0.1");
  EXPECT_EQ(log.count("INFO qf_client::tunnel: 默认网关变了:宿主绕行路由已重钉到 192.168.1.254(" + eth + ")"), 1u);
  EXPECT_EQ(log.count("INFO qf_client::tunnel: 宿主路由丢了:宿主绕行路由已重钉到 192.168.1.254(" + eth + ")"), 1u);
  EXPECT_EQ(
      log.count("INFO qf_client::tunnel: 切网后新出现的系统 DNS 9.9.9.9,已补上绕行路由 → 192.168.1.254(" + eth + ")"),
      1u);
  EXPECT_EQ(log.count("切网后新出现的系统 DNS"), 1u);
  EXPECT_EQ(log.count("重钉到"), 2u);
  auto file = json::parse(home.read());
  ASSERT_EQ(file.size(), 3u);
  for (const auto& rec : file) EXPECT_EQ(rec["gw"], "192.168.1.254") << rec.dump();
}

TEST(RoutesNetns, ReconcilerInRealTime) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  auto table = std::make_shared<HostRouteTable>();
  Lines bypass;
  ASSERT_TRUE(full_tunnel(n, *table, bypass).has_value());
  auto stop = *stop_handle_new();
  auto gw = DefaultGateway{"192.168.1.1", n.eth};
  // Real sleeps and the real stop flag; the waits that begin after the stop
  // are counted. How long a pass takes depends on the machine, so the tick
  // period is not timed here (RouteReconciler checks the schedule of waits).
  std::atomic<bool> signalled{false};
  std::atomic<int> waits_after_stop{0};
  ReconcilerWaits waits{[&](std::chrono::milliseconds d) {
                          if (signalled) ++waits_after_stop;
                          std::this_thread::sleep_for(d);
                        },
                        [stop] { return stop_handle_is_set(stop); }};
  std::thread t([&] {
    if (!n.net.client.enter_this_thread()) return;
    tunnel_reconciler_run(stop, table, gw, {}, waits);
  });
  ASSERT_EQ(n.net.client.exec("ip route del 8.8.8.8/32"), 0);
  auto begin = std::chrono::steady_clock::now();
  // The bound only keeps a broken run from hanging.
  while (n.net.path_to("8.8.8.8") != "Ethernet 192.168.1.1" &&
         std::chrono::steady_clock::now() - begin < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto took = std::chrono::steady_clock::now() - begin;
  signalled = true;
  stop_handle_signal(stop);
  t.join();
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1");
  // The flag is read before every wait: at most the wait that had just
  // begun as the stop came.
  EXPECT_LE(waits_after_stop.load(), 1);
  RecordProperty("repin_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// The teardown sets the stop flag, then clears the host routes. A tick that
// read the flag just before must change nothing after the clear.
TEST(RoutesNetns, ATickThatJustMissedTheStopChangesNothingAfterTheClear) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  HostRouteTable table;
  Lines bypass;
  auto r = full_tunnel(n, table, bypass);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(n.net.client.exec("ip route replace default via 192.168.1.254 dev Ethernet metric 25"), 0);
  auto gw = r->gateway;
  const auto added = host.calls("route-add").size();
  bool stop = false;
  auto stopped = [&] {
    if (stop) return true;
    // Read as not set; the teardown runs right after the read.
    stop = true;
    host_routes_clear(table);
    return false;
  };
  EXPECT_FALSE(qf::test::in_netns(n.net.client, [&] { return reconciler_tick(table, gw, {}, stopped); }));
  EXPECT_TRUE(stop);
  EXPECT_TRUE(host_lines(n.net.routes_v4()).empty()) << n.net.routes_v4();
  EXPECT_FALSE(home.has_file());
  EXPECT_TRUE(table.routes.empty());
  EXPECT_EQ(host.calls("route-add").size(), added) << "nothing was pinned after the clear";
}

// A LAN route narrower than the half-default routes that takes a company DNS
// server out of the tunnel: one warning while it stays, another when it comes
// back after it was gone; the route itself is left alone.
TEST(RoutesNetns, ReconcilerWarnsOnceAboutALanRouteToACompanyServer) {
  QF_REQUIRE_ROOT();
  Net n;
  StateHome home;
  qf::test::WinSimHost host(n.net.host_json());
  auto table = std::make_shared<HostRouteTable>();
  Lines bypass;
  auto r = full_tunnel(n, *table, bypass, {});
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string lan_route = "10.0.0.53/32 via 192.168.1.1 dev Ethernet";
  ASSERT_EQ(n.net.client.exec("ip route add " + lan_route), 0);
  const auto added = host.calls("route-add").size();
  qf::test::LogLines log;
  Script script;
  script.stop_at = 50;  // five ticks
  script.at = [&](int i) {
    if (i == 25) n.net.client.exec("ip route del " + lan_route);  // gone for the third tick
    if (i == 35) n.net.client.exec("ip route add " + lan_route);  // back for the fourth and fifth
  };
  const TunnelOwned owned{{"10.0.0.53"}, {"10.77.0.2/24"}, "Quillfern"};
  qf::test::in_netns(n.net.client, [&] {
    tunnel_reconciler_run({}, table, r->gateway, owned, script.waits());
    return 0;
  });
  EXPECT_EQ(log.count("WARN qf_client::tunnel: 本地网络有更具体的路由 10.0.0.53/32(经 Ethernet)把公司 DNS 10.0.0.53 "
                      "引出了隧道;不去改它,DNS 接管的复核会因此回退到绕行"),
            2u);
  EXPECT_EQ(n.net.path_to("10.0.0.53"), "Ethernet 192.168.1.1");
  EXPECT_EQ(host.calls("route-add").size(), added) << "nothing was re-pinned";
}

}  // namespace
}  // namespace qf::client
