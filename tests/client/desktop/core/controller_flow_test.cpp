// The command layer over the real client operations against the stand-in
// controller; only the tunnel run is a stand-in.
#include "client/desktop/core/dispatch.hpp"
#include "client/ops/device_ops.hpp"
#include "tests/client/desktop/core/desktop_fakes.hpp"
#include "tests/client/test_peers.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

namespace qf::desktop::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a live test controller, a fresh home directory and one FakeRun, which the fixture
// and the tunnel-run service share so that tests can read its run count.
struct ControllerFlow : ::testing::Test {
  qf::test::TestController ctl;
  fs::path home = qf::test::make_temp_dir("desk-ctl");
  std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
  DesktopCore core;

  // QFC_HOME points at the temporary directory, because the tests check for state.json and
  // client.toml under `home`.
  void SetUp() override {
    ::setenv("QFC_HOME", home.c_str(), 1);
    client::device_revoked_strikes_reset();
    // Only the administrator check, the tunnel preflight and the tunnel run are replaced. Login,
    // exits, connect, maps and logout use the real client operations against `ctl`.
    DesktopServices s = real_services();
    s.is_admin = [] { return true; };
    s.tunnel_preflight = []() -> std::expected<void, std::string> { return {}; };
    // The lambda captures a copy of the shared pointer, so the FakeRun stays alive as long as the
    // services table holds it.
    s.tunnel_run = [run = run](client::TunnelArgs a) { return run->run(std::move(a)); };
    core.services = std::make_shared<DesktopServices>(std::move(s));
    core.tunnel = std::make_shared<Tunnel>();
    core.app = std::make_shared<RecordingApp>();
    core.pool = std::make_shared<BlockingPool>();
  }
  void TearDown() override {
    // A tunnel left up by a failed assertion is stopped here, within 30 s, before the environment
    // variable and the home directory go away.
    tunnel_disconnect(*core.tunnel, *core.services, std::chrono::seconds(30));
    ::unsetenv("QFC_HOME");
    fs::remove_all(home);
  }
  // The test throws if there is no reply, rather than hanging.
  CallResult must(std::string_view name, Json args = Json::object()) { return must_call(core, name, std::move(args)); }
  // This is the number of times the test controller has served `op`.
  int ops(std::string_view op) { return ctl.calls(op); }
  // Without a fingerprint, a first login only asks for confirmation. Passing the fingerprint that
  // login returned confirms it, and `trust` is sent as trustNewCert.
  Json login_args(std::optional<std::string> fp = {}, bool trust = false) {
    Json a{{"server", ctl.url()}, {"user", "alice"}, {"password", "correct horse"}, {"trustNewCert", trust}};
    if (fp) a["fingerprint"] = *fp;
    return a;
  }
};

TEST_F(ControllerFlow, LoginConfirmExitsConnectDisconnectLogout) {
  // This is the first contact with an unknown certificate. The reply carries its fingerprint with
  // cert_changed false and an empty old fingerprint.
  auto first = must("login", login_args());
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value, Json({{"need_confirm", ctl.fingerprint()},
                               {"server", ctl.url()},
                               {"cert_changed", false},
                               {"old_fingerprint", ""}}));
  EXPECT_FALSE(fs::exists(home / "state.json")) << "nothing saved before the confirmation";

  // Repeating the login with the shown fingerprint completes it and saves the state.
  auto confirmed = must("login", login_args(ctl.fingerprint()));
  ASSERT_TRUE(confirmed.ok) << confirmed.value;
  EXPECT_EQ(confirmed.value["ok"], true);
  EXPECT_EQ(confirmed.value["username"], "alice");
  EXPECT_GT(confirmed.value["device_id"].get<int>(), 0);
  auto status = must("status");
  EXPECT_EQ(status.value["logged_in"], true);
  EXPECT_EQ(status.value["server"], ctl.url());

  // The same server, same certificate: straight through.
  auto again = must("login", login_args());
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["ok"], true);

  // The controller now shows its second certificate.
  ctl.faults({{"cert", 2}});
  // The saved fingerprint no longer matches. The reply asks again, names both the new fingerprint
  // and the remembered one, and sets cert_changed.
  auto changed = must("login", login_args());
  ASSERT_TRUE(changed.ok) << changed.value;
  EXPECT_EQ(changed.value, Json({{"need_confirm", ctl.fingerprint2()},
                                 {"server", ctl.url()},
                                 {"cert_changed", true},
                                 {"old_fingerprint", ctl.fingerprint()}}));
  // The first certificate is restored so that the later calls match the saved fingerprint.
  ctl.faults({{"cert", 1}});

  auto exits = must("exits");
  ASSERT_TRUE(exits.ok) << exits.value;
  ASSERT_EQ(exits.value["exits"].size(), 2u);
  EXPECT_EQ(exits.value["exits"][0]["node_name"], "gw-seven");
  // current is 0 because no tunnel has been connected yet.
  EXPECT_EQ(exits.value["current"], 0);

  // The reply comes from the controller's connect. The tunnel run starts in the background, so the
  // run count is awaited rather than read at once.
  auto connect = must("connect", {{"memberId", 7}, {"fullTunnel", true}});
  ASSERT_TRUE(connect.ok) << connect.value;
  EXPECT_EQ(connect.value["gateway"], "gw-seven");
  EXPECT_EQ(connect.value["routes"], Json({"10.77.0.0/24"}));
  ASSERT_TRUE(eventually([&] { return run->runs == 1; }));
  status = must("status");
  EXPECT_EQ(status.value["phase"], "connected");
  // The status gateway joins the node name and its endpoint as name(endpoint).
  EXPECT_EQ(status.value["gateway"], "gw-seven(127.0.0.1:51820)");
  EXPECT_EQ(status.value["last_member_id"], 7);
  EXPECT_TRUE(fs::exists(home / "client.toml"));

  auto disconnect = must("disconnect");
  ASSERT_TRUE(disconnect.ok) << disconnect.value;
  // Disconnecting while connected makes exactly one controller disconnect call, and last_member_id
  // returns to 0.
  EXPECT_EQ(ops("disconnect"), 1);
  status = must("status");
  EXPECT_EQ(status.value["phase"], "idle");
  EXPECT_EQ(status.value["last_member_id"], 0);

  // Logout forgets the login but keeps the remembered values such as the user name. With no tunnel
  // up, it makes no controller disconnect call.
  auto logout = must("logout");
  ASSERT_TRUE(logout.ok) << logout.value;
  status = must("status");
  EXPECT_EQ(status.value["logged_in"], false);
  EXPECT_EQ(status.value["username"], "alice") << "the remembered values stay";
  EXPECT_EQ(ops("disconnect"), 1) << "no tunnel at logout: no second disconnect";

  auto exits_out = must("exits");
  // Without a login, exits fails instead of answering.
  EXPECT_FALSE(exits_out.ok);
}

// The real reconciler behind the tunnel-up callback. The connect reply holds
// no mapping, so its periodic fetch would come only after 60 s: a mapping
// added from the page while connected and live within seconds was taken up
// through the kick. A mapping deleted while idle leaves the controller's list.
TEST_F(ControllerFlow, MapAddWhileConnectedIsTakenUpWithoutThePeriodicWait) {
  qf::test::WinSimHost host;  // the route query of the target check: on this LAN
  host.add_fault({{"form", "ps-find-route-hop"}, {"stdout", "0.0.0.0|Ethernet\r\n"}});
  // FakeRun calls the tunnel-up callback, which here is the real one, so the real reconciler runs
  // for the length of the connection.
  run->call_up = true;
  ASSERT_TRUE(must("login", login_args(ctl.fingerprint())).ok);
  // The periodic fetch could come no sooner than 60 s after this.
  const auto t_connect = std::chrono::steady_clock::now();
  auto connect = must("connect", {{"memberId", 7}, {"fullTunnel", false}});
  ASSERT_TRUE(connect.ok) << connect.value;
  // map_stats appears in the status once the reconciler has done its first pass.
  ASSERT_TRUE(eventually([&] { return must("status").value["map_stats"].is_object(); }));
  auto status = must("status");
  EXPECT_EQ(status.value["maps"], Json::array());
  EXPECT_EQ(status.value["map_stats"]["rejected"], Json::array());

  auto added =
      must("map_add", {{"target", "192.168.50.0/24"}, {"meshAddr", "10.77.0.200"}, {"hours", 1}, {"note", "nas"}});
  ASSERT_TRUE(added.ok) << added.value;
  const int id = added.value["id"].get<int>();
  // The wait allows up to 60 s only as a guard against a hang. The next check requires that the
  // mapping arrived well before the periodic fetch could.
  ASSERT_TRUE(eventually([&] { return must("status").value["maps"].size() == 1; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t_connect, 60s) << "taken up by the periodic fetch, not the kick";
  EXPECT_EQ(ops("maps/list"), 1) << "one fetch, after the kick";
  // A /24 target gives addr_count 2^(32-24) = 256 and lan_addr 192.168.50.0.
  EXPECT_EQ(
      client::json_compact(must("status").value["maps"]),
      fmt::format(
          R"([{{"addr_count":256,"id":{},"lan_addr":"192.168.50.0","mesh_addr":"10.77.0.200","prefix_len":24}}])", id));

  ASSERT_TRUE(must("disconnect").ok);
  status = must("status");
  EXPECT_EQ(status.value["phase"], "idle");
  // Disconnecting stops the reconciler and clears the maps shown in the status.
  EXPECT_EQ(status.value["maps"], Json::array());
  // While idle, the delete still reaches the controller and empties the device's mapping list.
  auto deleted = must("map_del", {{"id", id}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(ctl.get("/devices")[0]["maps"], Json::array());
  EXPECT_EQ(ops("maps/list"), 1) << "no reconciler runs while idle";
}

}  // namespace
}  // namespace qf::desktop::test
