// The tunnel run end to end: a device logged in to the test controller
// connects to an exit whose gateway is a real qf-node in another namespace;
// the run brings up the engine on "Quillfern" in the client namespace (the
// console tools in mirror mode against its kernel) and the company host
// behind the gateway answers through it.

#include "client/ops/device_ops.hpp"
#include "client/tunnel/pid_file.hpp"
#include "client/run/tunnel_run.hpp"
#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/tunnel_net.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qf::test::TunnelNet;

// The thread ids of this process.
std::set<std::string> tasks() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) out.insert(e.path().filename().string());
  return out;
}

// A connected device with its gateway running, and a tunnel run on a thread
// inside the client namespace.
struct TunnelRunNetns : qf::test::LoggedInTest {
  std::unique_ptr<TunnelNet> net;
  std::optional<ConnectOutcome> connected;
  std::optional<StopHandle> stop;
  std::thread runner;
  std::promise<std::expected<void, std::string>> result;
  std::atomic<bool> up_thread_ended{false};
  std::string up_adapter;

  void SetUp() override {
    if (!qf::test::is_root()) GTEST_SKIP() << "skipped: needs root (network namespaces, TUN)";
    qf::test::LoggedInTest::SetUp();
    net = std::make_unique<TunnelNet>();
  }
  void TearDown() override {
    if (stop) stop_handle_signal(*stop);
    if (runner.joinable()) runner.join();
    net.reset();
    qf::test::LoggedInTest::TearDown();
  }

  // The controller's connect reply for exit 7: the real gateway.
  void connect(bool full_tunnel) {
    ctl->post("/config", net->connect_config(full_tunnel));
    auto c = client_connect(state, 7);
    ASSERT_TRUE(c.has_value()) << c.error();
    connected = std::move(*c);
    net->gateway_start(state.wire_node_id, state.public_key, state.tunnel_ip);
  }

  TunnelArgs args(bool full_tunnel) {
    auto s = stop_handle_new();
    EXPECT_TRUE(s.has_value());
    stop = *s;
    TunnelArgs a;
    a.config_path = connected->config_path;
    a.routes = connected->params.routes;
    if (full_tunnel) {
      const auto& p = connected->params;
      a.full_tunnel = FullTunnelSpec{p.gateway.endpoint, p.gateway.endpoint_v6, p.dns};
    }
    a.stop = *stop;
    // Stands in for the mapping reconciler: a thread that lives until the stop.
    a.on_up = TunnelUpCallback([this, flag = stop->flag](std::string adapter, std::shared_ptr<StackShared> shared) {
      up_adapter = adapter;
      EXPECT_TRUE(shared != nullptr);
      return std::optional<std::thread>(std::thread([this, flag] {
        while (!flag->load()) std::this_thread::sleep_for(20ms);
        up_thread_ended = true;
      }));
    });
    return a;
  }

  void start(TunnelArgs a) {
    runner = std::thread([this, a = std::move(a)]() mutable {
      if (!net->client.enter_this_thread()) {
        result.set_value(std::unexpected(std::string("cannot enter the client namespace")));
        return;
      }
      result.set_value(tunnel_run(std::move(a)));
    });
  }

  bool ping_company() const { return net->client.exec("ping -c 1 -W 1 10.78.0.9 >/dev/null") == 0; }

  std::expected<void, std::string> stop_and_wait() {
    stop_handle_signal(*stop);
    runner.join();
    return result.get_future().get();
  }
};

// The forms of the journal, in order, without the read-only route queries
// that the kernel's answers decide.
std::vector<std::string> forms(const std::vector<json>& journal) {
  std::vector<std::string> out;
  for (const auto& j : journal) out.push_back(j.value("form", std::string("?")));
  return out;
}

// The static DNS servers of "Quillfern" in the simulated host (null: none).
json tunnel_dns(const qf::test::WinSimHost& host) {
  const json h = host.host();
  for (const auto& e : h["interfaces"]) {
    if (e["alias"] == "Quillfern" && e.contains("dns_static_v4")) return e["dns_static_v4"];
  }
  return json();
}

TEST_F(TunnelRunNetns, CompanyOnlyRoadCarriesPingAndTcpAndLeavesNothingBehind) {
  connect(false);
  qf::test::WinSimHost host(net->host_json());
  qf::test::LogLines log("info");
  const std::string routes_before = net->routes_v4();
  const auto tasks_before = tasks();
  start(args(false));

  ASSERT_TRUE(qf::test::wait_for([&] { return ping_company(); }, 120)) << net->gateway_log();
  EXPECT_EQ(net->route_get(TunnelNet::kCompanyHost).value("dev", ""), "Quillfern");
  EXPECT_EQ(net->path_to(TunnelNet::kOutside), "Ethernet 192.168.1.1");
  EXPECT_EQ(net->path_to(TunnelNet::kSystemDns), "Ethernet 192.168.1.1");
  EXPECT_EQ(up_adapter, "Quillfern");
  EXPECT_TRUE(fs::exists(dir / std::string(kPidFileName)));

  auto copy = qf::test::tcp_copy(net->client, net->company, TunnelNet::kCompanyHost, 7000, 4 << 20, 60, net->dir());
  EXPECT_EQ(copy.send_rc, 0);
  EXPECT_EQ(copy.got_sum, copy.sent_sum);

  // The start in its order: the route towards the gateway's mesh address,
  // the adapter's MTU and address, the company route after its presence check.
  EXPECT_EQ(forms(host.journal()), (std::vector<std::string>{"ps-find-route-prefix", "netsh-set-mtu",
                                                             "netsh-set-address", "ps-prefix-count-v4", "route-add"}));

  auto r = stop_and_wait();
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(up_thread_ended);
  EXPECT_EQ(net->routes_v4(), routes_before);
  EXPECT_FALSE(fs::exists(dir / std::string(kPidFileName)));
  EXPECT_FALSE(fs::exists(dir / "host_routes.json"));
  EXPECT_EQ(net->client.exec_out("ip link show Quillfern 2>/dev/null"), "");
  auto after = tasks();
  EXPECT_TRUE(std::includes(tasks_before.begin(), tasks_before.end(), after.begin(), after.end()))
      << "a thread of the run is left";
  auto up = log.with("客户端隧道已起:Quillfern 10.77.0.11/24 → 网关 10.77.0.1(203.0.113.5:51820),mtu 1372");
  EXPECT_EQ(up.size(), 1u) << json(log.with("客户端隧道已起")).dump();
  EXPECT_EQ(log.count("隧道已断开"), 1u);
  host.expect_all_supported();
}

TEST_F(TunnelRunNetns, FullTunnelTakesEverythingAndDnsIsVerifiedThroughIt) {
  connect(true);
  net->resolvers_start();
  qf::test::WinSimHost host(net->host_json());
  qf::test::LogLines log("info");
  const std::string routes_before = net->routes_v4();
  const auto tasks_before = tasks();
  start(args(true));

  ASSERT_TRUE(qf::test::wait_for([&] { return ping_company(); }, 120)) << net->gateway_log();
  // The DNS watch verifies through the tunnel, then lets the system DNS
  // server's bypass route go.
  ASSERT_TRUE(qf::test::wait_for([&] { return log.count("DNS 已接管:10.78.0.53,域名查询经隧道") == 1; }, 120))
      << json(log.with("DNS")).dump(1);
  EXPECT_EQ(log.count("DNS 配置已下(10.78.0.53),等数据面起来后验证"), 1u);
  EXPECT_EQ(net->path_to(TunnelNet::kOutside), "Quillfern 10.77.0.1");
  EXPECT_EQ(net->path_to("1.1.1.1"), "Quillfern 10.77.0.1");
  EXPECT_EQ(net->path_to("203.0.113.5"), "Ethernet 192.168.1.1") << "the gateway endpoint stays outside";
  EXPECT_EQ(net->path_to(TunnelNet::kSystemDns), "Quillfern 10.77.0.1") << "the DNS bypass route is gone";
  EXPECT_EQ(net->route_get(TunnelNet::kCompanyHost).value("dev", ""), "Quillfern");
  // The system DNS server was pinned outside before the takeover.
  std::vector<std::string> pinned;
  for (const auto& c : host.calls("route-add")) pinned.push_back(c["argv"][1].get<std::string>());
  EXPECT_EQ(pinned, (std::vector<std::string>{"10.78.0.0", "203.0.113.5", "9.9.9.9", "0.0.0.0", "128.0.0.0"}));
  EXPECT_FALSE(net->client.exec_out("nft list tables").empty()) << "the lock-down is in force";
  EXPECT_EQ(tunnel_dns(host), json({TunnelNet::kCompanyDns})) << host.host().dump();

  host.clear_journal();
  log.clear();
  auto r = stop_and_wait();
  EXPECT_TRUE(r.has_value()) << r.error();
  // The teardown in its order: DNS restored, host routes deleted, IPv6
  // routes removed; the adapter goes with the engine.
  auto f = forms(host.journal());
  auto first = [&](const std::string& form) { return std::find(f.begin(), f.end(), form) - f.begin(); };
  EXPECT_LT(first("ps-reset-dns"), first("route-delete-host")) << json(f).dump();
  EXPECT_LT(first("route-delete-host"), first("netsh-delete-route6")) << json(f).dump();
  EXPECT_EQ(net->routes_v4(), routes_before);
  EXPECT_EQ(net->client.exec_out("nft list tables"), "");
  EXPECT_EQ(tunnel_dns(host), json());
  EXPECT_FALSE(fs::exists(dir / std::string(kPidFileName)));
  EXPECT_FALSE(fs::exists(dir / "host_routes.json"));
  EXPECT_TRUE(up_thread_ended);
  auto after = tasks();
  EXPECT_TRUE(std::includes(tasks_before.begin(), tasks_before.end(), after.begin(), after.end()))
      << "a thread of the run is left";
  EXPECT_EQ(log.count("隧道已断开"), 1u);
  host.expect_all_supported();
}

// A new network after the DNS takeover, whose DHCP hands out DNS servers of
// its choosing (one of them the system DNS server whose bypass route the
// watch removed): while the takeover stands none of them gets a route outside
// the tunnel, so TCP to them (DNS over HTTPS, for one) still goes through it.
TEST_F(TunnelRunNetns, ANetworkChangeAfterTheTakeoverPinsNoDnsServerOutside) {
  connect(true);
  net->resolvers_start();
  qf::test::WinSimHost host(net->host_json());
  qf::test::LogLines log("info");
  start(args(true));
  ASSERT_TRUE(qf::test::wait_for([&] { return ping_company(); }, 120)) << net->gateway_log();
  ASSERT_TRUE(qf::test::wait_for([&] { return log.count("DNS 已接管:10.78.0.53,域名查询经隧道") == 1; }, 120))
      << json(log.with("DNS")).dump(1);

  ASSERT_EQ(net->router.exec("ip addr add 192.168.1.254/24 dev lan"), 0);
  ASSERT_EQ(net->client.exec("ip route replace default via 192.168.1.254 dev Ethernet metric 25"), 0);
  auto h = host.host();
  h["interfaces"][0]["dns_v4"] = {TunnelNet::kSystemDns, TunnelNet::kOutside};
  host.set_host(h);
  ASSERT_TRUE(
      qf::test::wait_for([&] { return log.count("默认网关变了:宿主绕行路由已重钉到 192.168.1.254") == 1; }, 120))
      << json(log.with("qf_client::tunnel")).dump(1);
  EXPECT_EQ(net->path_to("203.0.113.5"), "Ethernet 192.168.1.254") << "the endpoint follows the network";
  EXPECT_EQ(net->path_to(TunnelNet::kSystemDns), "Quillfern 10.77.0.1");
  EXPECT_EQ(net->path_to(TunnelNet::kOutside), "Quillfern 10.77.0.1");
  EXPECT_EQ(log.count("切网后新出现的系统 DNS"), 0u);
  auto file = json::parse(qf::test::slurp(dir / "host_routes.json"));
  ASSERT_EQ(file.size(), 1u) << file.dump();
  EXPECT_EQ(file[0]["ip"], "203.0.113.5");

  auto r = stop_and_wait();
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(fs::exists(dir / "host_routes.json"));
  host.expect_all_supported();
}

}  // namespace
}  // namespace qf::client
