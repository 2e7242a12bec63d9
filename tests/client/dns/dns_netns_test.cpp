// The DNS takeover and its watch in the routing fixture's client namespace
// (stand-in tools in mirror mode, the real lock-down), with dnsmasq as the
// outside resolvers behind "Ethernet" and the company resolver behind
// "Quillfern", and dig as an independent client.

#include "client/dns/dns_probe.hpp"
#include "client/dns/dns_watch.hpp"
#include "client/dns/powershell_run.hpp"
#include "client/tunnel/full_tunnel.hpp"
#include "client/tunnel/console_run.hpp"
#include "client/tunnel/reconciler.hpp"
#include "client/tunnel/system_dns.hpp"
#include "tests/client/tunnel/route_model.hpp"
#include "tests/support/dns_servers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_wfp.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/routes_net.hpp"
#include "tests/support/winsim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace qf::client {
namespace {

using nlohmann::json;
using route_model::StateHome;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Net {
  qf::test::RoutesNet net;
  qf::test::DnsServers dns{net};
  StateHome home;
  qf::test::WinSimHost host{net.host_json()};
  std::uint32_t tunnel_index = net.ifindex("Quillfern");

  DnsSettings settings() const {
    DnsSettings s;
    s.allow = {"203.0.113.5"};
    s.servers = {"10.0.0.53"};
    s.adapter = "Quillfern";
    s.vtep_ip = "10.77.0.2";
    s.if_index = tunnel_index;
    return s;
  }
  DnsTakeover start(platform::wfp::Engine& engine = platform::wfp::system_engine()) const {
    return qf::test::in_netns(net.client, [&] { return dns_takeover_start(settings(), engine); });
  }
  json tunnel_entry() const {
    auto h = host.host();
    for (const auto& e : h["interfaces"]) {
      if (e["alias"] == "Quillfern") return e;
    }
    return {};
  }
  Lines resolve_calls() const {
    Lines out;
    for (const auto& c : host.calls("ps-resolve-a")) {
      auto script = c["argv"].back().get<std::string>();
      auto at = script.find("-Server ");
      out.push_back(script.substr(at + 8, script.find(' ', at + 8) - at - 8) + (c["exit"] == 0 ? "" : " failed"));
    }
    return out;
  }
  std::string tables() const { return net.client.exec_out("nft list tables"); }
  // Releases the takeover inside the namespace (its console tools run there).
  void release(DnsTakeover& t) const {
    qf::test::in_netns(net.client, [&] {
      DnsTakeover gone = std::move(t);
      return 0;
    });
  }
};

TEST(DnsTakeoverNetns, PendingWithTheReverseCheckProven) {
  QF_REQUIRE_ROOT();
  Net n;
  ASSERT_EQ(n.net.client.exec("ip route add 10.0.0.0/8 via 10.77.0.1 dev Quillfern"), 0);
  ASSERT_TRUE(n.dns.answers("192.168.1.1", std::string(kDnsProbeName)));
  qf::test::LogLines log;
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  EXPECT_EQ(t.servers, Lines{"10.0.0.53"});
  // The gateway answered before the lock-down, not after.
  EXPECT_EQ(n.host.scripts("ps-resolve-a").size(), 2u);
  EXPECT_EQ(log.with("INFO qf_client::dns::windows: 反向判据通过:到 192.168.1.1:53 的查询已被封堵").size(), 1u);
  EXPECT_FALSE(n.dns.answers("192.168.1.1")) << "UDP";
  EXPECT_FALSE(n.dns.answers("8.8.8.8", "probe.test", "+tcp")) << "TCP";
  EXPECT_TRUE(n.dns.answers("10.0.0.53")) << "the company server is permitted";
  EXPECT_EQ(n.tunnel_entry()["dns_static_v4"], json({"10.0.0.53"}));
  EXPECT_EQ(n.tunnel_entry()["metric_v4"], 1);
  EXPECT_EQ(n.host.calls("netsh-set-metric-v6").size(), 1u);
  EXPECT_EQ(n.host.calls("ipconfig-flushdns").size(), 1u);
  // The probe's own query through the tunnel, answered by dnsmasq.
  auto probe = qf::test::in_netns(n.net.client, [&] { return dns_leak_probe(t, std::nullopt); });
  EXPECT_TRUE(probe.has_value()) << probe.error();

  n.release(t);
  EXPECT_EQ(n.tables(), "");
  EXPECT_TRUE(n.dns.answers("192.168.1.1"));
  EXPECT_FALSE(n.tunnel_entry().contains("dns_static_v4"));
  EXPECT_EQ(n.host.calls("ipconfig-flushdns").size(), 2u);
  n.host.expect_all_supported();
}

TEST(DnsTakeoverNetns, ALockDownThatLetsDnsThroughEndsInBypass) {
  QF_REQUIRE_ROOT();
  Net n;
  qf::test::FakeWfp leaky;  // records the filters, blocks nothing
  auto t = n.start(leaky);
  EXPECT_EQ(t.state, DnsTakeoverState::Bypass);
  EXPECT_EQ(t.reason,
            "WFP 过滤器没拦住到 192.168.1.1:53 的查询(接管前后都能解出 www.example.com)—— Windows "
            "的并行解析仍会从物理网卡问出去,污染照旧;本次不接管");
  EXPECT_EQ(leaky.open_sessions, 0);
  EXPECT_FALSE(n.tunnel_entry().contains("dns_static_v4"));
  EXPECT_EQ(n.host.calls("ipconfig-flushdns").size(), 2u) << "after the lock-down and at the restore";
  EXPECT_TRUE(n.dns.answers("192.168.1.1"));
}

// A run holding a takeover is killed: its lock-down goes with it, its adapter
// goes with it (here deleted, as the kernel removes a dead process's TUN
// device), and the next adapter of that name starts clean: no company server
// among the system's DNS servers, the interface metric as it was. Whether a
// console call comes in between or the new adapter is made first.
TEST(DnsTakeoverNetns, AKilledRunLeavesNothingForTheNextAdapter) {
  QF_REQUIRE_ROOT();
  for (bool queried_in_between : {true, false}) {
    SCOPED_TRACE(queried_in_between ? "queried in between" : "new adapter first");
    Net n;
    const auto old_index = n.tunnel_index;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t owner = qf::test::in_netns(n.net.client, [&]() -> pid_t {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        auto t = dns_takeover_start(n.settings());
        const char ok = t.state == DnsTakeoverState::Pending ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        while (true) ::pause();
      }
      return pid;
    });
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(n.tunnel_entry()["dns_static_v4"], json({"10.0.0.53"}));
    EXPECT_EQ(n.tunnel_entry()["metric_v4"], 1);

    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    EXPECT_EQ(n.tables(), "");
    ASSERT_EQ(n.net.client.exec("ip link del Quillfern"), 0);
    if (queried_in_between) {
      EXPECT_EQ(qf::test::in_netns(n.net.client, [] { return system_dns_v4(); }), (Lines{"192.168.1.1", "8.8.8.8"}));
    }
    qf::test::veth_link(n.net.client, "Quillfern", "10.77.0.2/24", n.net.gateway, "mesh", "10.77.0.1/24");
    const auto new_index = n.net.ifindex("Quillfern");
    ASSERT_NE(new_index, old_index);

    EXPECT_EQ(qf::test::in_netns(n.net.client, [] { return system_dns_v4(); }), (Lines{"192.168.1.1", "8.8.8.8"}));
    auto check = qf::test::in_netns(n.net.client, [&] { return adapter_dns_check(new_index, Lines{"10.0.0.53"}); });
    EXPECT_FALSE(check.has_value());
    const auto entry = n.tunnel_entry();
    EXPECT_FALSE(entry.contains("dns_static_v4")) << entry.dump();
    EXPECT_FALSE(entry.contains("metric_v6")) << entry.dump();
    EXPECT_EQ(entry["metric_v4"], 5) << "the metric the host gives the adapter";
    n.host.expect_all_supported();
  }
}

// A full tunnel with its DNS bypass route, a pending takeover, and the watch
// on a thread of the client namespace.
struct Watched : Net {
  std::shared_ptr<HostRouteTable> table = std::make_shared<HostRouteTable>();
  Lines bypass;
  StopHandle stop = *stop_handle_new();
  std::thread thread;
  std::promise<void> ended;
  std::future<void> ended_f = ended.get_future();

  // An exit without company subnets reaches the company server only through
  // the half-default routes.
  explicit Watched(const Lines& company = {"10.0.0.0/8"}) {
    static const FullTunnelSpec spec{"203.0.113.5:4500", "", {"10.0.0.53"}};
    TunnelRouteTarget tgt{"Quillfern", "10.77.0.1", tunnel_index};
    auto full = qf::test::in_netns(
        net.client, [&] { return full_tunnel_start(*table, "10.77.0.2", 24, company, spec, bypass, tgt); });
    EXPECT_TRUE(full.has_value());
    EXPECT_EQ(bypass, Lines{"8.8.8.8"});
  }
  ~Watched() {
    stop_handle_signal(stop);
    if (thread.joinable()) thread.join();
  }
  void run(DnsTakeover t, DnsWatchWaits waits) {
    DnsWatch w{std::move(t), bypass, "Quillfern", std::nullopt, stop, table, tunnel_index};
    thread = std::thread([this, w = std::move(w), waits]() mutable {
      if (net.client.enter_this_thread()) dns_watch_run(std::move(w), waits);
      ended.set_value();
    });
  }
  bool ends_within(milliseconds d) { return ended_f.wait_for(d) == std::future_status::ready; }
  // The addresses the host route file records.
  std::set<std::string> recorded_ips() const {
    std::set<std::string> out;
    for (const auto& r : json::parse(home.read())) out.insert(r["ip"].get<std::string>());
    return out;
  }
  bool wait_for_path(const std::string& to, const std::string& path) const {
    for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
      if (net.path_to(to) == path) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
};

using qf::test::eventually;

// The watch's word that the takeover is verified.
const std::string kTaken = "INFO qf_client::tunnel: DNS 已接管:10.0.0.53,域名查询经隧道";

// Steps of 2 ms: a re-check every 120 ms.
DnsWatchWaits quick() {
  return {[](milliseconds) { std::this_thread::sleep_for(milliseconds(2)); }, {}};
}

TEST(DnsWatchNetns, VerifiesThenRollsBackWhenTheCompanyServerStops) {
  QF_REQUIRE_ROOT();
  Watched n;
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1");
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  qf::test::LogLines log;
  n.run(std::move(t), quick());
  // Verified through the tunnel: the bypass route is gone.
  ASSERT_TRUE(n.wait_for_path("8.8.8.8", "Quillfern 10.77.0.1"));
  {
    std::lock_guard lock(n.table->mutex);
    EXPECT_EQ(std::ranges::count(n.table->routes, std::string("8.8.8.8"), &HostRoute::ip), 0);
  }
  EXPECT_EQ(json::parse(n.home.read()).size(), 1u) << "only the endpoint stays pinned";
  // The watch writes its line just after it removes the route.
  ASSERT_TRUE(eventually([&] { return !log.with(kTaken).empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(log.with(kTaken).size(), 1u);

  n.dns.stop_company();
  ASSERT_TRUE(n.ends_within(std::chrono::seconds(60))) << "two failed re-checks end the watch";
  const std::string why = "10.0.0.53:53 没有应答(Connection refused (os error 111))—— 隧道那头不可达或没开放";
  EXPECT_EQ(log.with("WARN qf_client::tunnel: DNS 接管复核第 1 次不过:" + why).size(), 1u);
  EXPECT_EQ(log.with("WARN qf_client::tunnel: DNS 接管复核第 2 次不过:" + why).size(), 1u);
  EXPECT_EQ(log.with("WARN qf_client::tunnel: DNS 接管已回滚到绕行态:" + why).size(), 1u);
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1") << "the system DNS is pinned again";
  {
    std::lock_guard lock(n.table->mutex);
    EXPECT_EQ(std::ranges::count(n.table->routes, std::string("8.8.8.8"), &HostRoute::ip), 1);
  }
  auto file = json::parse(n.home.read());
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1], (json{{"dev", std::to_string(n.net.ifindex("Ethernet"))},
                           {"gw", "192.168.1.1"},
                           {"ip", "8.8.8.8"},
                           {"v6", false}}));
  EXPECT_EQ(n.tables(), "") << "the lock-down is lifted";
  EXPECT_TRUE(n.dns.answers("8.8.8.8"));
  EXPECT_FALSE(n.tunnel_entry().contains("dns_static_v4"));
  n.host.expect_all_supported();
}

TEST(DnsWatchNetns, ASingleFailedRecheckIsForgivenByTheNextPass) {
  QF_REQUIRE_ROOT();
  Watched n;
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  qf::test::LogLines log;
  n.run(std::move(t), quick());
  ASSERT_TRUE(n.wait_for_path("8.8.8.8", "Quillfern 10.77.0.1"));
  // The adapter lost its company server for one re-check: that check fails
  // with the adapter's text (no probe is needed to tell), the next passes.
  const json lost = {{"form", "ps-dns-servers-if"}, {"times", 1}, {"stdout", "10.0.0.99\r\n"}};
  const std::string first =
      R"(WARN qf_client::tunnel: DNS 接管复核第 1 次不过:隧道适配器上是 ["10.0.0.99"],缺 10.0.0.53)";
  for (std::size_t round = 1; round <= 2; ++round) {
    n.host.add_fault(lost);
    ASSERT_TRUE(eventually([&] { return log.with(first).size() == round; }, std::chrono::seconds(60))) << round;
    auto checks = n.host.calls("ps-dns-servers-if").size();
    ASSERT_TRUE(
        eventually([&] { return n.host.calls("ps-dns-servers-if").size() >= checks + 2; }, std::chrono::seconds(60)));
  }
  EXPECT_TRUE(log.with("第 2 次不过").empty());
  EXPECT_TRUE(log.with("回滚").empty());
  EXPECT_FALSE(n.ends_within(milliseconds(0)));
  stop_handle_signal(n.stop);
  ASSERT_TRUE(n.ends_within(std::chrono::seconds(60)));
  EXPECT_EQ(n.tables(), "") << "the guard is restored as the watch ends";
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Quillfern 10.77.0.1") << "routes are the teardown's business";
}

TEST(DnsWatchNetns, AFailedVerificationKeepsTheBypassRoutes) {
  QF_REQUIRE_ROOT();
  Watched n;
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  n.dns.stop_company();
  qf::test::LogLines log;
  n.run(std::move(t), quick());
  ASSERT_TRUE(n.ends_within(std::chrono::seconds(60)));
  EXPECT_EQ(log.with("WARN qf_client::tunnel: DNS 未接管,域名查询可能被污染:10.0.0.53:53 没有应答").size(), 1u);
  EXPECT_TRUE(log.with("复核").empty()) << "no re-check loop";
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1");
  EXPECT_EQ(n.tables(), "");
  EXPECT_TRUE(n.dns.answers("8.8.8.8"));
}

// The stop is raised from inside the first pause between verification
// attempts (the only 500 ms step before the re-checks; the start steps are
// 250 ms), so it lands in the pause whatever the machine's speed.
TEST(DnsWatchNetns, AStopDuringVerificationEndsItSoon) {
  QF_REQUIRE_ROOT();
  Watched n;
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  n.dns.stop_company();  // every probe fails at once; verification pauses 3 s between them
  qf::test::LogLines log;
  std::atomic<int> start_steps = 0, after_stop = 0;
  DnsWatchWaits waits{[&](milliseconds d) {
                        if (stop_handle_is_set(n.stop)) ++after_stop;
                        if (d == milliseconds(250)) ++start_steps;
                        if (d == milliseconds(500)) stop_handle_signal(n.stop);
                        std::this_thread::sleep_for(milliseconds(2));
                      },
                      {}};
  n.run(std::move(t), waits);
  // Generous: the release runs console tools, slow in a loaded sanitizer build.
  ASSERT_TRUE(n.ends_within(std::chrono::seconds(60)));
  EXPECT_TRUE(stop_handle_is_set(n.stop)) << "verification reached its pause";
  EXPECT_EQ(start_steps, 8);
  EXPECT_EQ(after_stop, 0) << "the pause read the stop before its next step, not after the remaining 15 s";
  EXPECT_TRUE(log.with("DNS 未接管").empty()) << "a stop is no failed verification";
  EXPECT_EQ(n.tables(), "") << "the guard was restored when the thread ended";
  EXPECT_FALSE(n.tunnel_entry().contains("dns_static_v4"));
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1");
}

// Once the takeover is verified the system's DNS list holds the company
// server (it sits on the adapter). A network change then must not pin it
// outside the tunnel: with a LAN host at that address, the LAN would answer.
TEST(DnsWatchNetns, ANetworkChangeNeverPinsTheCompanyServerOutside) {
  QF_REQUIRE_ROOT();
  Watched n(Lines{});
  n.dns.start_lan("10.0.0.53");
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  qf::test::LogLines log;
  n.run(std::move(t), quick());
  ASSERT_TRUE(eventually([&] { return !log.with(kTaken).empty(); }, std::chrono::seconds(60)));

  ASSERT_EQ(n.net.client.exec("ip route replace default via 192.168.1.254 dev Ethernet metric 25"), 0);
  auto eth = std::to_string(n.net.ifindex("Ethernet"));
  DefaultGateway gw{"192.168.1.1", eth};
  const TunnelOwned owned{{"10.0.0.53"}, {"10.77.0.2/24"}, "Quillfern"};
  EXPECT_TRUE(
      qf::test::in_netns(n.net.client, [&] { return reconciler_tick(*n.table, gw, owned, [] { return false; }); }));
  EXPECT_EQ(gw, (DefaultGateway{"192.168.1.254", eth}));
  EXPECT_EQ(n.net.path_to("10.0.0.53"), "Quillfern 10.77.0.1");
  EXPECT_TRUE(log.with("切网后新出现的系统 DNS 10.0.0.53").empty());
  EXPECT_EQ(n.dns.answer("10.0.0.53"), qf::test::kProbeAnswer) << "the company server answers, not the LAN host";
  std::lock_guard lock(n.table->mutex);
  EXPECT_EQ(std::ranges::count(n.table->routes, std::string("10.0.0.53"), &HostRoute::ip), 0);
}

// A network change after the takeover: the new network's DHCP hands out
// 8.8.8.8 and 9.9.9.9 as DNS servers. While the takeover stands port 53 to
// them is blocked anyway, so a bypass route would only let the LAN choose
// what else leaves outside the tunnel (DNS over HTTPS on 443, for one): they
// stay in the tunnel, and so does the bypass route the watch removed. A
// takeover that rolled back pins them as before.
TEST(DnsWatchNetns, ANetworkChangePinsNewDnsServersOnlyWithoutATakeover) {
  QF_REQUIRE_ROOT();
  for (bool rolled_back : {false, true}) {
    SCOPED_TRACE(rolled_back ? "rolled back" : "taken over");
    Watched n;
    {
      // As the run does for a takeover awaiting verification.
      std::lock_guard lock(n.table->mutex);
      n.table->dns_taken_over = true;
    }
    auto t = n.start();
    ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
    qf::test::LogLines log;
    n.run(std::move(t), quick());
    ASSERT_TRUE(eventually([&] { return !log.with(kTaken).empty(); }, std::chrono::seconds(60)));
    if (rolled_back) {
      n.dns.stop_company();
      ASSERT_TRUE(n.ends_within(std::chrono::seconds(60)));
      ASSERT_EQ(log.with("DNS 接管已回滚到绕行态").size(), 1u);
    }

    ASSERT_EQ(n.net.client.exec("ip route replace default via 192.168.1.254 dev Ethernet metric 25"), 0);
    auto h = n.host.host();
    h["interfaces"][0]["dns_v4"] = {"8.8.8.8", "9.9.9.9"};
    n.host.set_host(h);
    const auto eth = std::to_string(n.net.ifindex("Ethernet"));
    DefaultGateway gw{"192.168.1.1", eth};
    const TunnelOwned owned{{"10.0.0.53"}, {"10.77.0.2/24", "10.0.0.0/8"}, "Quillfern"};
    EXPECT_TRUE(
        qf::test::in_netns(n.net.client, [&] { return reconciler_tick(*n.table, gw, owned, [] { return false; }); }));
    EXPECT_EQ(gw, (DefaultGateway{"192.168.1.254", eth}));
    EXPECT_EQ(n.net.path_to("203.0.113.5"), "Ethernet 192.168.1.254") << "the endpoint follows the network";
    const std::string outside = rolled_back ? "Ethernet 192.168.1.254" : "Quillfern 10.77.0.1";
    EXPECT_EQ(n.net.path_to("8.8.8.8"), outside);
    EXPECT_EQ(n.net.path_to("9.9.9.9"), outside);
    EXPECT_EQ(log.with("切网后新出现的系统 DNS 9.9.9.9").size(), rolled_back ? 1u : 0u);
    EXPECT_TRUE(log.with("切网后新出现的系统 DNS 8.8.8.8").empty()) << "pinned again by the rollback, re-pinned here";
    const std::set<std::string> expected =
        rolled_back ? std::set<std::string>{"203.0.113.5", "8.8.8.8", "9.9.9.9"} : std::set<std::string>{"203.0.113.5"};
    EXPECT_EQ(n.recorded_ips(), expected);
    n.host.expect_all_supported();
  }
}

// A new network while the takeover stands: another gateway, and its DHCP
// hands out 9.9.9.9 (and the on-link 192.168.1.254) in place of 8.8.8.8, and
// no bypass route is pinned for it.
// When the takeover then ends (rolled back after verification, or its
// verification fails), 9.9.9.9 is the machine's only DNS server: it gets its
// bypass route through the new gateway at once and answers dig, and 8.8.8.8,
// no longer a system DNS server, loses its route and record.
TEST(DnsWatchNetns, WhenTheTakeoverEndsTheNewNetworksDnsServerIsPinned) {
  QF_REQUIRE_ROOT();
  struct Case {
    const char* name;
    bool verified_first;
    const char* warning;  // the watch's last WARN
  } const cases[] = {
      {"rolled back after verification", true, "WARN qf_client::tunnel: DNS 接管已回滚到绕行态:10.0.0.53:53 没有应答"},
      {"verification fails", false,
       "WARN qf_client::tunnel: DNS 未接管,域名查询可能被污染:10.0.0.53:53 没有应答(Connection refused (os error "
       "111))—— 隧道那头不可达或没开放;系统 DNS 的绕行路由已换成当前的系统 DNS,解析仍然可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched n;
    {
      // As the run does for a takeover awaiting verification.
      std::lock_guard lock(n.table->mutex);
      n.table->dns_taken_over = true;
    }
    auto t = n.start();
    ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
    qf::test::LogLines log;
    // The start delay and the re-checks wait until the test lets them go.
    std::atomic<bool> verify{c.verified_first}, recheck{false};
    DnsWatchWaits waits{[&](milliseconds d) {
                          const auto& gate = d == milliseconds(250) ? verify : recheck;
                          while (!gate && !stop_handle_is_set(n.stop)) std::this_thread::sleep_for(milliseconds(10));
                          std::this_thread::sleep_for(milliseconds(2));
                        },
                        {}};
    n.run(std::move(t), waits);
    if (c.verified_first) {
      ASSERT_TRUE(eventually([&] { return !log.with(kTaken).empty(); }, std::chrono::seconds(60)));
    }

    ASSERT_EQ(n.net.client.exec("ip route replace default via 192.168.1.254 dev Ethernet metric 25"), 0);
    auto h = n.host.host();
    h["interfaces"][0]["dns_v4"] = {"192.168.1.254", "9.9.9.9"};
    n.host.set_host(h);
    const auto eth = std::to_string(n.net.ifindex("Ethernet"));
    DefaultGateway gw{"192.168.1.1", eth};
    const TunnelOwned owned{{"10.0.0.53"}, {"10.77.0.2/24", "10.0.0.0/8"}, "Quillfern"};
    ASSERT_TRUE(
        qf::test::in_netns(n.net.client, [&] { return reconciler_tick(*n.table, gw, owned, [] { return false; }); }));
    ASSERT_EQ(n.net.path_to("9.9.9.9"), "Quillfern 10.77.0.1") << "no bypass while the takeover stands";

    n.dns.stop_company();
    verify = true;
    recheck = true;
    ASSERT_TRUE(n.ends_within(std::chrono::seconds(120)));
    EXPECT_EQ(log.with(c.warning).size(), 1u);
    EXPECT_EQ(n.tables(), "") << "the lock-down is lifted";
    EXPECT_EQ(n.net.path_to("9.9.9.9"), "Ethernet 192.168.1.254");
    EXPECT_TRUE(n.dns.answers("9.9.9.9")) << "dig gets its answer from the new network's resolver";
    EXPECT_EQ(n.net.path_to("8.8.8.8"), "Quillfern 10.77.0.1") << "no longer a system DNS server";
    EXPECT_EQ(n.net.path_to("192.168.1.254"), "Ethernet") << "on the LAN: its own route, no host route";
    EXPECT_EQ(log.with("INFO qf_client::tunnel: 系统 DNS 9.9.9.9 走绕行路由 → 192.168.1.254(" + eth + ")").size(), 1u);
    EXPECT_EQ(log.with("INFO qf_client::tunnel: 系统 DNS 里已没有 8.8.8.8,撤掉它的绕行路由").size(),
              c.verified_first ? 0u : 1u)
        << "a route the verification had removed already is not removed again";
    EXPECT_EQ(n.recorded_ips(), (std::set<std::string>{"203.0.113.5", "9.9.9.9"}));
    {
      std::lock_guard lock(n.table->mutex);
      EXPECT_EQ(n.table->routes.size(), 2u);
      EXPECT_FALSE(n.table->dns_taken_over) << "a later network change pins its DNS servers again";
    }
    n.host.expect_all_supported();
  }
}

// A rollback whose query of the system DNS servers finds none (a query that
// failed reads so): nothing is dropped on that word, and the servers pinned
// at the start are pinned again, as they were before the takeover.
TEST(DnsWatchNetns, ARollbackWhoseDnsQueryFindsNothingPinsTheServersOfTheStart) {
  QF_REQUIRE_ROOT();
  Watched n;
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  qf::test::LogLines log;
  n.run(std::move(t), quick());
  ASSERT_TRUE(eventually([&] { return !log.with(kTaken).empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(n.net.path_to("8.8.8.8"), "Quillfern 10.77.0.1");
  n.host.add_fault({{"form", "ps-dns-servers-v4"}, {"times", 1}, {"stdout", ""}});
  n.dns.stop_company();
  ASSERT_TRUE(n.ends_within(std::chrono::seconds(60)));
  ASSERT_EQ(log.with("DNS 接管已回滚到绕行态").size(), 1u);
  EXPECT_TRUE(
      std::ranges::any_of(n.host.calls("ps-dns-servers-v4"), [](const json& j) { return j.value("fault", false); }));
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1");
  EXPECT_TRUE(n.dns.answers("8.8.8.8"));
  EXPECT_EQ(n.recorded_ips(), (std::set<std::string>{"203.0.113.5", "8.8.8.8"}));
}

// After verification a LAN host claims the company server's address behind
// a narrower route (as a DHCP classless route would add). The lock-down lets
// the company server through the tunnel adapter only, so no query reaches the
// LAN host at any time; and the first re-check rolls back, since its route
// check is a verdict, not a lost probe.
TEST(DnsWatchNetns, ALanResponderAfterVerificationGetsNoQueryAndRollsBackAtOnce) {
  QF_REQUIRE_ROOT();
  Watched n(Lines{});
  n.dns.start_lan("10.0.0.53");
  // Counts what reaches the LAN host's port 53.
  ASSERT_EQ(n.net.router.exec("nft add table inet qft_lan"), 0);
  ASSERT_EQ(n.net.router.exec("nft 'add chain inet qft_lan in { type filter hook input priority 0; }'"), 0);
  ASSERT_EQ(n.net.router.exec("nft 'add rule inet qft_lan in ip daddr 10.0.0.53 meta l4proto { tcp, udp } th dport "
                              "53 counter'"),
            0);
  const auto reached = [&] {
    auto out = n.net.router.exec_out("nft list chain inet qft_lan in");
    auto at = out.find("packets ");
    return at == std::string::npos ? std::string("?") : out.substr(at + 8, out.find(' ', at + 8) - at - 8);
  };
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  qf::test::LogLines log;
  // The re-checks wait until the test lets them go.
  std::atomic<bool> recheck{false};
  DnsWatchWaits waits{[&](milliseconds d) {
                        while (d == milliseconds(500) && !recheck && !stop_handle_is_set(n.stop)) {
                          std::this_thread::sleep_for(milliseconds(10));
                        }
                        std::this_thread::sleep_for(milliseconds(2));
                      },
                      {}};
  n.run(std::move(t), waits);
  ASSERT_TRUE(eventually([&] { return !log.with(kTaken).empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(n.dns.answer("10.0.0.53"), qf::test::kProbeAnswer) << "the company server answers through the tunnel";

  ASSERT_EQ(n.net.client.exec("ip route add 10.0.0.53/32 via 192.168.1.1 dev Ethernet"), 0);
  EXPECT_EQ(n.dns.answer("10.0.0.53").find(qf::test::kLanAnswer), std::string::npos) << "UDP";
  EXPECT_EQ(
      n.net.client.exec_out("dig +short +time=1 +tries=1 +tcp @10.0.0.53 probe.test A 2>&1").find(qf::test::kLanAnswer),
      std::string::npos)
      << "TCP";
  EXPECT_EQ(reached(), "0");

  recheck = true;
  ASSERT_TRUE(n.ends_within(std::chrono::seconds(60))) << "the first re-check rolls back";
  const std::string leak =
      "10.0.0.53:53 的路由是 10.0.0.53/32(经 Ethernet),不走隧道适配器 Quillfern —— 本地网络可以冒名应答,DNS "
      "会从这里泄漏";
  EXPECT_EQ(log.with("WARN qf_client::tunnel: DNS 接管复核第 1 次不过:" + leak).size(), 1u);
  EXPECT_TRUE(log.with("第 2 次不过").empty());
  EXPECT_EQ(log.with("WARN qf_client::tunnel: DNS 接管已回滚到绕行态:" + leak).size(), 1u);
  EXPECT_EQ(n.tables(), "") << "the lock-down is lifted";
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1") << "the system DNS is pinned again";
  EXPECT_EQ(reached(), "0") << "no query reached the LAN host";
  n.host.expect_all_supported();
}

// A LAN that routes the company server's address more narrowly than the
// tunnel (a DHCP classless route) and answers there. Its answer must not pass
// for the tunnel's: verification fails with the leak named, the takeover
// rolls back and the system's DNS stays pinned outside.
TEST(DnsWatchNetns, ALanResponderBehindANarrowerRouteFailsVerification) {
  QF_REQUIRE_ROOT();
  Watched n(Lines{});
  n.dns.start_lan("10.0.0.53");
  ASSERT_EQ(n.net.client.exec("ip route add 10.0.0.53/32 via 192.168.1.1 dev Ethernet"), 0);
  ASSERT_EQ(n.dns.answer("10.0.0.53"), qf::test::kLanAnswer);
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  qf::test::LogLines log;
  n.run(std::move(t), quick());
  ASSERT_TRUE(n.ends_within(std::chrono::seconds(60))) << "verification fails and the watch ends";
  const std::string leak =
      "10.0.0.53:53 的路由是 10.0.0.53/32(经 Ethernet),不走隧道适配器 Quillfern —— 本地网络可以冒名应答,DNS "
      "会从这里泄漏";
  EXPECT_EQ(log.with("WARN qf_client::tunnel: DNS 未接管,域名查询可能被污染:" + leak).size(), 1u);
  EXPECT_TRUE(log.with("DNS 已接管").empty());
  EXPECT_EQ(n.tables(), "") << "the lock-down is lifted";
  EXPECT_FALSE(n.tunnel_entry().contains("dns_static_v4"));
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Ethernet 192.168.1.1") << "the bypass route is kept";
  EXPECT_TRUE(n.dns.answers("8.8.8.8"));
  EXPECT_EQ(n.net.path_to("10.0.0.53"), "Ethernet 192.168.1.1") << "the LAN's route is left alone";
  n.host.expect_all_supported();
}

// The probe's socket is bound to the adapter: it leaves through the tunnel
// whatever the routing table says, so the LAN host never sees it.
TEST(DnsWatchNetns, TheProbeLeavesThroughTheAdapterWhateverTheRoutes) {
  QF_REQUIRE_ROOT();
  Net n;
  n.dns.start_lan("10.0.0.53");
  ASSERT_EQ(n.net.client.exec("ip route add 10.0.0.0/8 via 10.77.0.1 dev Quillfern"), 0);
  ASSERT_EQ(n.net.client.exec("ip route add 10.0.0.53/32 via 192.168.1.1 dev Ethernet"), 0);
  n.dns.stop_company();  // only the LAN host could answer now
  const DnsProbePath bound{"", n.tunnel_index};
  auto probe = [&](const DnsProbePath& path) {
    return qf::test::in_netns(n.net.client, [&] {
      return dns_probe_server("10.0.0.53", kDnsProbeName, std::chrono::seconds(2), 53, {}, path);
    });
  };
  EXPECT_TRUE(probe({}).has_value()) << "unbound, the LAN host answers";
  auto through = probe(bound);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error(), "10.0.0.53:53 没有应答(Connection refused (os error 111))—— 隧道那头不可达或没开放");
}

// Tools that hang in the teardown (the adapter's DNS reset, one host route's
// delete) are killed at the time limit, and the teardown goes on past them:
// the cache is flushed, the other route deleted; the file keeps the record of
// the route whose delete hung.
TEST(DnsTeardownNetns, GoesOnPastToolsThatHang) {
  QF_REQUIRE_ROOT();
  Watched n;
  auto t = n.start();
  ASSERT_EQ(t.state, DnsTakeoverState::Pending) << t.reason;
  // Long enough for a tool that does answer even on a slow machine (a
  // sanitizer build beside other tests).
  console_limit_set(std::chrono::seconds(10));
  struct LimitBack {
    ~LimitBack() { console_limit_set(std::chrono::seconds(0)); }
  } back;
  // Longer than the hang guard below: without a limit the teardown is stuck.
  n.host.add_fault({{"form", "ps-reset-dns"}, {"delay_ms", 300000}});
  n.host.add_fault({{"form", "route-delete-host"}, {"arg", "203.0.113.5"}, {"delay_ms", 300000}});
  qf::test::LogLines log;
  auto done = std::async(std::launch::async, [&] {
    return qf::test::in_netns(n.net.client, [&] {
      { DnsTakeover gone = std::move(t); }
      host_routes_clear(*n.table);
      return 0;
    });
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(240)), std::future_status::ready) << "a hang guard";
  EXPECT_EQ(log.with("DEBUG qf_client::dns::windows: 恢复隧道适配器 DNS 时:powershell 超过 10s "
                     "没返回,已杀掉(适配器随进程消失,无需处理)")
                .size(),
            1u);
  EXPECT_EQ(n.tables(), "") << "the lock-down is lifted";
  EXPECT_EQ(n.host.calls("ipconfig-flushdns").size(), 2u) << "after the lock-down and at the restore";
  EXPECT_EQ(n.net.path_to("8.8.8.8"), "Quillfern 10.77.0.1") << "the other host route is deleted";
  // The route whose delete hung stays recorded for the next start's clean-up.
  EXPECT_EQ(n.net.path_to("203.0.113.5"), "Ethernet 192.168.1.1");
  auto file = json::parse(n.home.read());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["ip"], "203.0.113.5");
  ASSERT_EQ(n.table->routes.size(), 1u);
  EXPECT_EQ(n.table->routes[0].ip, "203.0.113.5");
}

}  // namespace
}  // namespace qf::client
