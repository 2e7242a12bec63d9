/*
 * Tests connect_blocking and the tunnel run it starts, using fakes whose run records its
 * arguments, counts its starts and can hold its teardown. The fixture keeps an editable copy of
 * the services table; a test changes it and calls use() to install a new shared copy, because
 * connect and disconnect take the services by shared pointer. The cases cover the reply and
 * gateway label, the start delay, full-tunnel selection, release of the services after a run,
 * refusal while connected or tearing down, failures before and during the start, status with map
 * rules, and the real map reconciler. TearDown releases a held run and disconnects, so no run
 * outlives a test.
 */
#include "client/desktop/core/commands.hpp"
#include "client/desktop/core/connect.hpp"
#include "tests/client/desktop/core/desktop_fakes.hpp"

#include <gtest/gtest.h>

namespace qf::desktop::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Connect : ::testing::Test {
  Fakes fakes;
  DesktopServices table = fakes.services();
  std::shared_ptr<const DesktopServices> services;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<Tunnel> tunnel = std::make_shared<Tunnel>();

  // Copying the table here means tests that never call use() still share one services object.
  void SetUp() override { services = std::make_shared<DesktopServices>(table); }
  void use(DesktopServices s) { services = std::make_shared<DesktopServices>(std::move(s)); }
  std::expected<Json, std::string> connect(bool full = false) {
    return connect_blocking(app, tunnel, services, 7, full);
  }
  // held is cleared first; otherwise the disconnect would wait its full 30 s on a run whose
  // teardown is held.
  void TearDown() override {
    fakes.run->held = false;
    tunnel_disconnect(*tunnel, *services, std::chrono::seconds(30));
  }
};

// With a hint of 0 the reply's wait is 0. The tunnel's gateway label is the node name with its
// endpoint in parentheses, and the run starts exactly once.
TEST_F(Connect, ReplyKeysAndGatewayLabel) {
  fakes.params.gateway_ready_hint_secs = 0;
  auto r = connect();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(client::json_compact(*r),
            R"({"gateway":"gw-sh","ok":true,"routes":["10.1.0.0/16"],"tunnel_ip":"10.77.0.5","wait":0})");
  EXPECT_EQ(slot_get(tunnel->gateway), "gw-sh(203.0.113.7:51820)");
  ASSERT_TRUE(eventually([&] { return fakes.run->runs == 1; }));
}

// The delay is never shorter than the reply's wait; a stop in the delay ends
// it before the delay would have (the capped 15 s delay is the bound there).
// No delay with a hint of 0 shows in the reply's wait of 0: the start itself
// is timed only by the guard of the wait for it.
TEST_F(Connect, StartDelayFollowsTheHintUpToFifteenSeconds) {
  struct Case {
    std::uint64_t hint;
    std::uint64_t wait;
  } cases[] = {{0, 0}, {1, 1}, {40, 15}};
  // For hints 0 and 1, the test waits for the run to start and checks that it did not start before
  // the wait had passed. For hint 40, capped to 15 s, a disconnect after 300 ms must end the delay
  // well before 15 s; the run still starts once, already stopped.
  for (const auto& c : cases) {
    fakes.params.gateway_ready_hint_secs = c.hint;
    auto before = fakes.run->running.load();
    auto t0 = Clock::now();
    auto r = connect();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["wait"], c.wait) << c.hint;
    if (c.wait <= 1) {
      ASSERT_TRUE(eventually([&] { return fakes.run->running > before; }));
      auto took = Clock::now() - t0;
      EXPECT_GE(took, std::chrono::seconds(c.wait)) << c.hint;
      EXPECT_FALSE(fakes.run->stopped_at_start);
    } else {
      // A stop in the delay ends it within a step; the run starts stopped.
      std::this_thread::sleep_for(300ms);
      // During the delay every started run is still running, so the two counters are equal.
      EXPECT_EQ(fakes.run->runs, fakes.run->running.load()) << "still waiting";
      auto runs_before = fakes.run->runs.load();
      auto d = tunnel_disconnect(*tunnel, *services, kDisconnectWait);
      ASSERT_TRUE(d && *d);
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(c.wait)) << "the run waited out the delay";
      EXPECT_TRUE(fakes.run->stopped_at_start);
      EXPECT_EQ(fakes.run->runs, runs_before + 1);
    }
    // Each round ends with a disconnect, after which the tunnel-exit event must be the app's last
    // event.
    ASSERT_TRUE(tunnel_disconnect(*tunnel, *services, kDisconnectWait));
    ASSERT_TRUE(eventually([&] { return !app->events().empty(); }));
    EXPECT_EQ(app->events().back(), std::make_pair(std::string(kTunnelExitedEvent), std::string()));
  }
}

// A full-tunnel spec is passed only when the user asked for it and the gateway allows it; it
// carries the IPv4 and IPv6 endpoints and the DNS list. Routes and the config path are passed in
// every case.
TEST_F(Connect, FullTunnelOnlyWhenAskedAndAllowed) {
  fakes.params.gateway.endpoint_v6 = "[2001:db8::7]:51820";
  fakes.params.dns = {"10.1.0.53"};
  struct Case {
    bool asked, allowed, spec;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    fakes.params.full_tunnel = c.allowed;
    ASSERT_TRUE(connect(c.asked));
    ASSERT_TRUE(eventually([&] { return fakes.run->runs > 0; }));
    ASSERT_TRUE(tunnel_disconnect(*tunnel, *services, kDisconnectWait));
    // seen is written by the run thread, so it is read under the run's mutex.
    std::lock_guard lock(fakes.run->mu);
    const auto& args = fakes.run->seen.back();
    EXPECT_EQ(args.full_tunnel.has_value(), c.spec) << c.asked << c.allowed;
    if (args.full_tunnel) {
      EXPECT_EQ(args.full_tunnel->endpoint, "203.0.113.7:51820");
      EXPECT_EQ(args.full_tunnel->endpoint_v6, "[2001:db8::7]:51820");
      EXPECT_EQ(args.full_tunnel->dns, std::vector<std::string>{"10.1.0.53"});
    }
    EXPECT_EQ(args.routes, std::vector<std::string>{"10.1.0.0/16"});
    EXPECT_EQ(args.config_path, "/tmp/qfc-fake-home/client.toml");
  }
}

// A run that has ended and been reaped leaves nothing holding the services
// table: not the tunnel, its thread, nor the tunnel-up callback, whether the
// callback was called, let go uncalled by the run, or the run was stopped in
// its start delay.
TEST_F(Connect, EndedRunLetsGoOfTheServices) {
  struct Case {
    bool call_up;
    std::uint64_t hint;
  } cases[] = {{true, 0}, {false, 0}, {false, 40}};
  // Each case uses its own services object, watched by a weak_ptr. Once the local shared_ptr is
  // reset the object must be gone, which shows the tunnel, its thread and the callback hold no
  // copy. With hint 40 the test does not wait for the start, so the run is stopped during its
  // delay.
  for (const auto& c : cases) {
    fakes.run->call_up = c.call_up;
    fakes.params.gateway_ready_hint_secs = c.hint;
    auto own = std::make_shared<const DesktopServices>(table);
    std::weak_ptr<const DesktopServices> watch = own;
    auto before = fakes.run->runs.load();
    auto r = connect_blocking(app, tunnel, own, 7, false);
    ASSERT_TRUE(r) << r.error();
    if (c.hint == 0) {
      ASSERT_TRUE(eventually([&] { return fakes.run->running > before; }));
    }
    auto d = tunnel_disconnect(*tunnel, *own, kDisconnectWait);
    ASSERT_TRUE(d && *d) << c.call_up << c.hint;
    EXPECT_EQ(fakes.run->runs, before + 1);
    own.reset();
    EXPECT_TRUE(watch.expired()) << c.call_up << c.hint;
  }
}

// held keeps the first run's teardown going. A second connect is refused as already connected, and
// a 200 ms disconnect returns false because teardown has not ended. A connect during teardown is
// refused as still tearing down. After release, the next connect reaps the finished thread and
// first makes the disconnect call still owed to the controller.
TEST_F(Connect, RefusedWhileConnectedOrStillTearingDown) {
  fakes.run->held = true;  // its teardown lasts until let go below
  ASSERT_TRUE(connect());
  ASSERT_TRUE(eventually([&] { return fakes.run->running == 1; }));
  auto again = connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAlreadyConnected);
  auto d = tunnel_disconnect(*tunnel, *services, 200ms);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  auto during = connect();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), kStillTearingDown);
  EXPECT_EQ(fakes.connects, 1);
  fakes.run->held = false;
  ASSERT_TRUE(eventually([&] { return !tunnel_alive(*tunnel); }));
  auto after = connect();
  EXPECT_TRUE(after) << "the finished thread is reaped first";
  EXPECT_EQ(fakes.disconnects, 1) << "the owed call went out before the new connect";
}

// A preflight refusal returns its text unchanged and leaves the gateway label, the last error and
// the connecting flag as they were, with no connect made.
TEST_F(Connect, PreflightRefusalChangesNothing) {
  slot_set(tunnel->gateway, std::string("old(1.2.3.4:5)"));
  slot_set(tunnel->last_error, std::string("old error"));
  table.tunnel_preflight = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("需要管理员权限:请右键「以管理员身份运行」"));
  };
  use(table);
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "需要管理员权限:请右键「以管理员身份运行」");
  EXPECT_EQ(slot_get(tunnel->gateway), "old(1.2.3.4:5)");
  EXPECT_EQ(slot_get(tunnel->last_error), "old error");
  EXPECT_EQ(fakes.connects, 0);
  EXPECT_FALSE(tunnel->flags.connecting);
}

// The thread fails after the connect reply is in. By then the new gateway label and a stop handle
// are set and the old last error is cleared, yet the phase goes back to idle and the error carries
// the thread-start prefix.
TEST_F(Connect, ThreadStartFailureKeepsLabelAndStopHandle) {
  table.spawn_thread = [](std::string, ThreadBody) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  use(table);
  slot_set(tunnel->last_error, std::string("old error"));
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "起隧道线程失败:Resource temporarily unavailable");
  EXPECT_EQ(slot_get(tunnel->gateway), "gw-sh(203.0.113.7:51820)");
  EXPECT_TRUE(slot_get(tunnel->stop).has_value());
  EXPECT_FALSE(slot_get(tunnel->last_error).has_value());
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseIdle);
}

// The stop-handle error is returned as it is, and the gateway label is already set by that point.
TEST_F(Connect, StopHandleFailureIsTheConnectsError) {
  table.stop_handle_new = []() -> std::expected<client::StopHandle, std::string> {
    return std::unexpected(std::string("CreateEvent 失败:x"));
  };
  use(table);
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CreateEvent 失败:x");
  EXPECT_EQ(slot_get(tunnel->gateway), "gw-sh(203.0.113.7:51820)");
}

// Before any connect, status shows empty maps and null map_stats. Once the run reports the tunnel
// up, rules set through a StackHook appear with addresses and a count, 256 for a /24, and the
// stats counters appear too. After disconnect both go back to empty and null.
TEST_F(Connect, StatusShowsTheRulesOnceTheTunnelIsUp) {
  fakes.run->call_up = true;
  auto st0 = status_blocking(*tunnel, *services);
  ASSERT_TRUE(st0);
  EXPECT_EQ((*st0)["maps"], Json::array());
  EXPECT_TRUE((*st0)["map_stats"].is_null());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(eventually([&] { return slot_get(tunnel->maps).has_value(); }));
  client::StackHook hook(fakes.run->stack);
  client::map_rules_replace(hook, {client::MapRule{5, 0x0A4D0A00, 0xC0A80100, 24}});
  fakes.run->stack->stats->accepted = 3;
  auto st = status_blocking(*tunnel, *services);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["phase"], "connected");
  EXPECT_EQ(client::json_compact((*st)["maps"]),
            R"([{"addr_count":256,"id":5,"lan_addr":"192.168.1.0","mesh_addr":"10.77.10.0","prefix_len":24}])");
  EXPECT_EQ((*st)["map_stats"]["accepted"], 3);
  EXPECT_EQ((*st)["map_stats"]["rejected"], Json::array());
  ASSERT_TRUE(tunnel_disconnect(*tunnel, *services, kDisconnectWait));
  auto st2 = status_blocking(*tunnel, *services);
  EXPECT_EQ((*st2)["maps"], Json::array());
  EXPECT_TRUE((*st2)["map_stats"].is_null());
}

// The reconciler's start throws when its thread cannot be created; the
// tunnel thread's guard reports it.
TEST_F(Connect, AFailingReconcilerStartEndsTheRunAsACrash) {
  fakes.run->call_up = true;
  table.maps_sync_prepare = [](std::shared_ptr<client::StackShared>, std::vector<client::MapEntry>, TargetCheck,
                               mesh0::StopFlag) {
    MapsSyncStart m;
    m.kick = [] {};
    m.start = []() -> std::optional<std::thread> {
      throw std::runtime_error("起映射对账线程失败: Resource temporarily unavailable");
    };
    return m;
  };
  use(table);
  // The connect itself succeeds; the crash shows only as the app's first event, which is the
  // guard's prefix followed by the exception text.
  ASSERT_TRUE(connect());
  auto ev = app->wait_event(1);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, "隧道线程崩溃:起映射对账线程失败: Resource temporarily unavailable");
}

// The real reconciler behind the tunnel-up callback: it applies the connect
// reply's list (its fetch goes to the controller of the saved login, absent
// here, so it is never reached) and ends with the run, rules emptied.
TEST_F(Connect, TheRealReconcilerAppliesTheReplysListAndStopsWithTheRun) {
  fakes.run->call_up = true;
  client::MapEntry e;
  e.id = 4;
  e.mesh_addr = "10.77.0.200";
  e.lan_addr = "192.168.50.0";
  e.prefix_len = 24;
  fakes.params.maps = {e};
  table.maps_sync_prepare = real_services().maps_sync_prepare;
  table.map_target_check_saved = [](const platform::Ipv4Bytes& a) -> std::expected<void, std::string> {
    if (a[3] == 255) return std::unexpected(std::string("广播地址"));
    return {};
  };
  table.map_status_snapshot = real_services().map_status_snapshot;
  use(table);
  ASSERT_TRUE(connect());
  // The link is there before the reconciler's first apply: wait for the apply.
  std::expected<Json, std::string> st;
  // Status is polled until map_stats lists a rejected entry, since the link comes up before the
  // reconciler's first apply.
  ASSERT_TRUE(eventually([&] {
    st = status_blocking(*tunnel, *services);
    return st && (*st)["map_stats"].is_object() && !(*st)["map_stats"]["rejected"].empty();
  }));
  EXPECT_EQ((*st)["maps"], Json::array()) << "192.168.50.255 is refused";
  EXPECT_EQ(client::json_compact((*st)["map_stats"]["rejected"]), R"([{"error":"192.168.50.255:广播地址","id":4}])");

  // Second round: the target check now accepts everything and the run gets a fresh StackShared.
  // One rule must then appear, and after disconnect the reconciler must have emptied the rules.
  table.map_target_check_saved = [](const platform::Ipv4Bytes&) -> std::expected<void, std::string> { return {}; };
  use(table);
  tunnel_disconnect(*tunnel, *services, kDisconnectWait);
  fakes.run->stack = std::make_shared<client::StackShared>();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(eventually([&] {
    auto s = status_blocking(*tunnel, *services);
    return s && (*s)["maps"].size() == 1;
  }));
  client::StackHook hook(fakes.run->stack);
  ASSERT_TRUE(tunnel_disconnect(*tunnel, *services, kDisconnectWait));
  EXPECT_TRUE(client::map_rules_snapshot(hook).empty()) << "the reconciler empties the rules at its stop";
}

}  // namespace
}  // namespace qf::desktop::test
