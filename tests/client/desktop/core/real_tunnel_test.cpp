// The desktop core with the real tunnel run: a device logged in to the
// stand-in controller connects through the page's commands to a qf-node
// gateway in another namespace. The tunnel thread runs inside the client
// namespace (the console tools it starts run there too, in mirror mode).

#include "client/desktop/core/connect.hpp"
#include "client/desktop/core/dispatch.hpp"
#include "client/desktop/core/quit.hpp"
#include "client/ops/device_ops.hpp"
#include "client/tunnel/host_routes.hpp"
#include "platform/term_signal.hpp"
#include "tests/client/desktop/core/desktop_fakes.hpp"
#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/tunnel_net.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace qf::desktop::test {
namespace {

using qf::test::TunnelNet;

struct RealTunnel : qf::test::LoggedInTest {
  std::unique_ptr<TunnelNet> net;
  std::unique_ptr<qf::test::WinSimHost> host;
  DesktopCore core;

  void SetUp() override {
    if (!qf::test::is_root()) GTEST_SKIP() << "skipped: needs root (network namespaces, TUN)";
    client::device_revoked_strikes_reset();
    LoggedInTest::SetUp();
    net = std::make_unique<TunnelNet>();
    host = std::make_unique<qf::test::WinSimHost>(net->host_json());
    DesktopServices s = real_services();
    s.is_admin = [] { return true; };
    s.tunnel_preflight = []() -> std::expected<void, std::string> { return {}; };
    // The tunnel thread enters the client namespace before it runs.
    s.spawn_thread = [spawn = s.spawn_thread, ns = &net->client](std::string name, ThreadBody body) {
      if (name != kTunnelThreadName) return spawn(std::move(name), std::move(body));
      return spawn(std::move(name), [ns, body = std::move(body)]() mutable {
        if (ns->enter_this_thread()) body();
      });
    };
    core.services = std::make_shared<DesktopServices>(std::move(s));
    core.tunnel = std::make_shared<Tunnel>();
    core.app = std::make_shared<RecordingApp>();
    core.pool = std::make_shared<BlockingPool>();
    ctl->post("/config", net->connect_config(false));
    net->gateway_start(state.wire_node_id, state.public_key, state.tunnel_ip);
  }
  void TearDown() override {
    if (core.tunnel) tunnel_disconnect(*core.tunnel, *core.services, std::chrono::seconds(30));
    host.reset();
    net.reset();
    LoggedInTest::TearDown();
  }
  CallResult must(std::string_view name, Json args = Json::object()) { return must_call(core, name, std::move(args)); }
  int ops(std::string_view op) { return ctl->calls(op); }
  bool company_answers() const { return net->client.exec("ping -c 1 -W 1 10.78.0.9 >/dev/null") == 0; }
};

TEST_F(RealTunnel, ConnectStatusDisconnect) {
  auto connect = must("connect", {{"memberId", 7}, {"fullTunnel", false}});
  ASSERT_TRUE(connect.ok) << connect.value;
  EXPECT_EQ(connect.value["tunnel_ip"], state.tunnel_ip);
  ASSERT_TRUE(qf::test::wait_for([&] { return company_answers(); }, 120)) << net->gateway_log();

  auto status = must("status").value;
  EXPECT_EQ(status["phase"], "connected");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["gateway"], "gw-seven(203.0.113.5:51820)");
  EXPECT_TRUE(status["last_error"].is_null()) << status["last_error"];
  EXPECT_EQ(status["maps"], Json::array());
  ASSERT_TRUE(status["map_stats"].is_object()) << status.dump();
  for (const char* key : {"accepted", "active", "failed", "bytes_in", "bytes_out", "non_tcp_dropped"})
    EXPECT_TRUE(status["map_stats"][key].is_number_unsigned()) << key;
  EXPECT_EQ(status["map_stats"]["rejected"], Json::array());

  auto disconnect = must("disconnect");
  ASSERT_TRUE(disconnect.ok) << disconnect.value;
  status = must("status").value;
  EXPECT_EQ(status["phase"], "idle");
  EXPECT_TRUE(status["map_stats"].is_null());
  EXPECT_EQ(ops("disconnect"), 1);
  EXPECT_EQ(net->client.exec_out("ip link show Quillfern 2>/dev/null"), "");
  EXPECT_FALSE(company_answers());
}

// The DNS settings of every interface of the simulated host.
Json dns_settings(const qf::test::WinSimHost& host) {
  Json out = Json::object();
  const Json h = host.host();
  for (const auto& e : h["interfaces"]) {
    Json dns = Json::object();
    for (const auto& [key, value] : e.items())
      if (key.starts_with("dns")) dns[key] = value;
    out[e.value("alias", "?")] = dns;
  }
  return out;
}

// What a full tunnel changes on the client: the routes, the filter tables,
// the adapters' DNS and the record of pinned host routes in the state
// directory ("" while there is none).
struct ClientView {
  std::string routes;
  std::string tables;
  Json dns;
  std::string host_routes;
};

ClientView client_view(const RealTunnel& t) {
  std::ifstream file(t.dir / client::kHostRoutesFile);
  std::string host_routes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return {t.net->routes_v4(), t.net->client.exec_out("nft list tables"), dns_settings(*t.host), host_routes};
}

// Connects a full tunnel and waits for the DNS takeover; returns the view
// from before the connect.
ClientView full_tunnel_up(RealTunnel& t, const qf::test::LogLines& log) {
  t.ctl->post("/config", t.net->connect_config(true));
  t.net->resolvers_start();
  const ClientView before = client_view(t);
  auto connect = t.must("connect", {{"memberId", 7}, {"fullTunnel", true}});
  EXPECT_TRUE(connect.ok) << connect.value;
  EXPECT_TRUE(qf::test::wait_for([&] { return t.company_answers(); }, 120)) << t.net->gateway_log();
  EXPECT_TRUE(qf::test::wait_for([&] { return log.count("DNS 已接管") == 1; }, 120)) << Json(log.lines()).dump(1);
  const ClientView up = client_view(t);
  EXPECT_NE(up.tables, before.tables) << "the lock-down is in force";
  EXPECT_NE(up.dns, before.dns) << "the adapter has the company's DNS";
  EXPECT_NE(up.routes, before.routes);
  EXPECT_NE(up.host_routes, before.host_routes) << "the gateway's route is pinned and recorded";
  return before;
}

void expect_as_before(const ClientView& now, const ClientView& before) {
  EXPECT_EQ(now.routes, before.routes);
  EXPECT_EQ(now.tables, before.tables);
  EXPECT_EQ(now.dns, before.dns);
  EXPECT_EQ(now.host_routes, before.host_routes);
}

// The end of the desktop session (SIGTERM) with a full tunnel and the DNS
// takeover in force: the tunnel comes down before the exit request, and the
// routes, the adapter's DNS and the filter table are as before the connect.
TEST_F(RealTunnel, TerminationSignalTearsTheFullTunnelDownBeforeTheExit) {
  qf::test::LogLines log("info");
  const ClientView before = full_tunnel_up(*this, log);
  ASSERT_FALSE(HasFailure());

  auto app = std::static_pointer_cast<RecordingApp>(core.app);
  std::atomic<bool> ended_at_once{false};
  // The teardown's console tools are slow on a busy machine: the quit waits
  // for the tunnel longer than the program's 15 s, so the order is checked,
  // not the machine's speed.
  Quit quit{core.app, core.tunnel, core.services, [&](int) { ended_at_once = true; }, std::chrono::seconds(150)};
  auto watch = platform::term_watch_start([&](platform::TermRequest r) { quit.request(r.name); });
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(app->wait_exit(std::chrono::seconds(180)), 0);
  watch->reset();
  EXPECT_FALSE(ended_at_once);
  EXPECT_EQ(tunnel_phase(*core.tunnel), kPhaseIdle);
  expect_as_before(client_view(*this), before);
  EXPECT_EQ(net->client.exec_out("ip link show Quillfern 2>/dev/null"), "");
  EXPECT_EQ(log.count("隧道已断开"), 1u);
  EXPECT_EQ(ops("disconnect"), 1) << "the controller was told";
}

// The first end of the process: its code, and what the client looked like
// and how often the controller had been told of a disconnect at that moment.
struct EndSeen {
  std::mutex mu;
  std::optional<int> code;
  std::optional<ClientView> view;
  int disconnects = -1;
};

// The display is gone (on X11 the end of the desktop session often ends it
// before any signal arrives): the quit runs on the thread that found it and
// ends the process itself, and by then the full tunnel is down, the
// client's routes, filter tables, DNS and record of pinned routes are as
// before, and the controller was told. With `signal`, the session's
// termination signal follows while that teardown runs (a logout sends it
// just after the display ends): it joins the teardown, it does not cut it
// short.
void lost_display_ends_after_the_teardown(RealTunnel& t, std::optional<int> signal) {
  qf::test::LogLines log("info");
  const ClientView before = full_tunnel_up(t, log);
  ASSERT_FALSE(::testing::Test::HasFailure());

  EndSeen end;
  // A long wait, as in the signal test: the order is checked.
  Quit quit{t.core.app, t.core.tunnel, t.core.services,
            [&](int exit_code) {
              std::lock_guard lock(end.mu);
              if (end.code) return;
              end.code = exit_code;
              end.view = client_view(t);
              end.disconnects = t.ops("disconnect");
            },
            std::chrono::seconds(150)};
  auto watch = platform::term_watch_start([&](platform::TermRequest r) { quit.request(r.name); });
  ASSERT_TRUE(watch) << watch.error();
  std::thread lost([&] { quit.display_lost("和图形显示(:7)的连接断了"); });
  if (signal) {
    EXPECT_TRUE(qf::test::wait_for([&] { return tunnel_phase(*t.core.tunnel) == kPhaseTearingDown; }, 120));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // as the session sends it
    EXPECT_EQ(::kill(::getpid(), *signal), 0);
  }
  lost.join();
  if (signal) {
    EXPECT_TRUE(qf::test::wait_for([&] { return log.count("退出已经在进行") == 1; }, 120));
  }
  watch->reset();
  std::lock_guard lock(end.mu);
  EXPECT_EQ(end.code, 0);
  ASSERT_TRUE(end.view);
  expect_as_before(*end.view, before);
  EXPECT_EQ(end.disconnects, 1) << "the controller was told before the end";
  EXPECT_EQ(log.count("隧道已断开"), 1u);
  EXPECT_EQ(log.count("不等隧道"), 0u) << Json(log.lines()).dump(1);
  auto app = std::static_pointer_cast<RecordingApp>(t.core.app);
  EXPECT_FALSE(app->wait_exit(std::chrono::milliseconds(0))) << "no exit request to an event loop that is gone";
}

TEST_F(RealTunnel, ALostDisplayTearsTheFullTunnelDownBeforeTheEnd) {
  lost_display_ends_after_the_teardown(*this, std::nullopt);
}

TEST_F(RealTunnel, ASignalDuringTheLostDisplaysTeardownJoinsIt) {
  lost_display_ends_after_the_teardown(*this, SIGTERM);
}

}  // namespace
}  // namespace qf::desktop::test
