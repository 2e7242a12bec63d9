#include "client/desktop/core/commands.hpp"
#include "client/desktop/core/connect.hpp"
#include "client/desktop/core/tunnel.hpp"
#include "tests/client/desktop/core/desktop_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qf::desktop::test {
namespace {

using Clock = std::chrono::steady_clock;

struct TunnelState : ::testing::Test {
  Fakes fakes;
  std::shared_ptr<const DesktopServices> services = std::make_shared<DesktopServices>(fakes.services());
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<Tunnel> tunnel = std::make_shared<Tunnel>();

  // Connects and waits until the run is up.
  void connect(bool wait_up = true) {
    int before = fakes.run->running;
    auto r = connect_blocking(app, tunnel, services, 7, false);
    ASSERT_TRUE(r) << r.error();
    if (wait_up) {
      ASSERT_TRUE(eventually([&] { return fakes.run->running > before; }));
    }
  }
  void TearDown() override {
    // Leave no thread behind.
    fakes.run->held = false;
    tunnel_disconnect(*tunnel, *services, std::chrono::seconds(30));
  }
};

TEST_F(TunnelState, DisconnectWithoutTunnelIsImmediateAndCallsNobody) {
  auto r = tunnel_disconnect(*tunnel, *services, kDisconnectWait);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(fakes.disconnects, 0);
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseIdle);
}

// The disconnect waits for the teardown and returns when the run has ended,
// not at the end of its wait (a long one here, so that no busy machine gets
// near it).
TEST_F(TunnelState, TeardownWithinTheWaitStopsReapsAndTellsTheControllerOnce) {
  fakes.run->teardown = 1000ms;
  connect();
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseConnected);
  auto t0 = Clock::now();
  auto r = tunnel_disconnect(*tunnel, *services, 60s);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 60s) << "waited out the wait";
  EXPECT_EQ(fakes.disconnects, 1);
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseIdle);
  EXPECT_FALSE(slot_get(tunnel->stop).has_value());
  EXPECT_FALSE(slot_get(tunnel->maps).has_value());
  EXPECT_EQ(slot_get(tunnel->gateway), "gw-sh(203.0.113.7:51820)") << "the label outlives the tunnel";
  EXPECT_EQ(app->wait_event(1), "");
}

// The run's teardown lasts until the test lets it end: the disconnect gives
// up at its deadline while the run goes on.
TEST_F(TunnelState, TeardownPastTheDeadlineOwesOneDisconnect) {
  fakes.run->held = true;
  connect();
  auto t0 = Clock::now();
  auto r = tunnel_disconnect(*tunnel, *services, 1000ms);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 60s) << "gives up at the deadline (a hang guard)";
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseTearingDown);
  EXPECT_EQ(fakes.disconnects, 0);
  EXPECT_FALSE(tunnel_reap(*tunnel, *services)) << "still running";

  fakes.run->held = false;
  ASSERT_TRUE(eventually([&] { return !tunnel_alive(*tunnel); }));
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseIdle) << "a finished thread reads idle before any reap";
  EXPECT_TRUE(tunnel_reap(*tunnel, *services));
  EXPECT_EQ(fakes.disconnects, 1);
  EXPECT_FALSE(tunnel_reap(*tunnel, *services));
  auto again = tunnel_disconnect(*tunnel, *services, kDisconnectWait);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(fakes.disconnects, 1) << "the owed call is made exactly once";
}

TEST_F(TunnelState, OwedDisconnectIsSkippedWhenLoggedOutMeanwhile) {
  fakes.run->held = true;
  connect();
  auto r = tunnel_disconnect(*tunnel, *services, 300ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  fakes.state.device_token.clear();
  fakes.run->held = false;
  ASSERT_TRUE(eventually([&] { return !tunnel_alive(*tunnel); }));
  EXPECT_TRUE(tunnel_reap(*tunnel, *services));
  EXPECT_EQ(fakes.disconnects, 0);
}

TEST_F(TunnelState, AnErrorEndIsRecordedAndReported) {
  DesktopServices s = fakes.services();
  s.tunnel_run = [](client::TunnelArgs) -> std::expected<void, std::string> {
    return std::unexpected(std::string("网关握手失败"));
  };
  services = std::make_shared<DesktopServices>(s);
  connect(false);
  EXPECT_EQ(app->wait_event(1), "网关握手失败");
  ASSERT_TRUE(eventually([&] { return !tunnel_alive(*tunnel); }));
  EXPECT_TRUE(tunnel_reap(*tunnel, *services));
  EXPECT_EQ(slot_get(tunnel->last_error), "网关握手失败");
  EXPECT_EQ(fakes.disconnects, 0) << "a tunnel that ended on its own owes nothing";
}

TEST_F(TunnelState, ACrashInsideTheRunIsCaughtWithItsMessage) {
  DesktopServices s = fakes.services();
  s.tunnel_run = [](client::TunnelArgs) -> std::expected<void, std::string> { throw std::runtime_error("越界"); };
  services = std::make_shared<DesktopServices>(s);
  connect(false);
  EXPECT_EQ(app->wait_event(1), "隧道线程崩溃:越界");
  ASSERT_TRUE(eventually([&] { return !tunnel_alive(*tunnel); }));
  tunnel_reap(*tunnel, *services);
  EXPECT_EQ(slot_get(tunnel->last_error), "隧道线程崩溃:越界");
}

TEST_F(TunnelState, AFailureEscapingTheThreadBodyIsTold) {
  auto th = tunnel_thread_start(*services, "qfc-test", []() -> std::expected<void, std::string> { throw 42; });
  ASSERT_TRUE(th);
  slot_set(tunnel->last_error, std::string("older"));
  slot_set(tunnel->thread, std::move(*th));
  ASSERT_TRUE(eventually([&] { return !tunnel_alive(*tunnel); }));
  EXPECT_TRUE(tunnel_reap(*tunnel, *services));
  EXPECT_EQ(slot_get(tunnel->last_error), std::string(kThreadEscaped));
}

TEST_F(TunnelState, ACleanEndKeepsTheLastError) {
  auto th = tunnel_thread_start(*services, "qfc-test", []() -> std::expected<void, std::string> { return {}; });
  ASSERT_TRUE(th);
  slot_set(tunnel->last_error, std::string("older"));
  slot_set(tunnel->thread, std::move(*th));
  ASSERT_TRUE(eventually([&] { return tunnel_reap(*tunnel, *services); }));
  EXPECT_EQ(slot_get(tunnel->last_error), "older");
}

TEST_F(TunnelState, DisconnectDuringConnectStopsTheNewTunnel) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  DesktopServices s = fakes.services();
  auto inner = s.client_connect;
  s.client_connect = [inner, gate](client::State& st, std::int32_t m) {
    gate.wait();
    return inner(st, m);
  };
  services = std::make_shared<DesktopServices>(s);
  auto connecting = std::async(std::launch::async, [&] { return connect_blocking(app, tunnel, services, 7, false); });
  ASSERT_TRUE(eventually([&] { return tunnel_phase(*tunnel) == kPhaseConnecting; }));
  auto disconnecting = std::async(std::launch::async, [&] { return tunnel_disconnect(*tunnel, *services, 60s); });
  EXPECT_EQ(disconnecting.wait_for(300ms), std::future_status::timeout) << "waits for the connect";
  release.set_value();
  ASSERT_TRUE(connecting.get());
  auto r = disconnecting.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseIdle);
  EXPECT_EQ(fakes.run->runs, 1);
  EXPECT_EQ(fakes.disconnects, 1);
}

TEST_F(TunnelState, BrokenSlotFailsItsUsersButNotTheOperationLock) {
  EXPECT_THROW(slot_use(tunnel->gateway, [](std::string&) { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_THROW(slot_get(tunnel->gateway), BrokenSlot);
  EXPECT_THROW(connect_blocking(app, tunnel, services, 7, false), BrokenSlot);
  EXPECT_FALSE(tunnel->flags.connecting.load()) << "cleared on the failure's way out";
  std::unique_lock op(tunnel->op, std::try_to_lock);
  EXPECT_TRUE(op.owns_lock()) << "the operation lock is free again";
}

// Many page calls at once: status never hangs on a connect or disconnect,
// and never takes away a thread that a connect has just stored (every run
// that started is stopped by a disconnect and told to the controller). That
// status is answered while an operation holds the lock is shown in order by
// Dispatch.StatusIsAnsweredWhileADisconnectWaits; the bound here only
// catches a status call that hangs.
TEST_F(TunnelState, ParallelConnectDisconnectStatusCycles) {
  fakes.run->teardown = 5ms;
  std::atomic<int> slow_status{0}, ok_connects{0};
  auto worker = [&](int cycles) {
    for (int i = 0; i < cycles; ++i) {
      if (connect_blocking(app, tunnel, services, 7, false)) ++ok_connects;
      auto t0 = Clock::now();
      auto st = status_blocking(*tunnel, *services);
      if (Clock::now() - t0 > 30s) ++slow_status;
      EXPECT_TRUE(st);
      auto d = tunnel_disconnect(*tunnel, *services, kDisconnectWait);
      EXPECT_TRUE(d && *d);
    }
  };
  std::atomic<bool> done{false};
  // A poller that reaps as the status poll does.
  std::thread poller([&] {
    while (!done) {
      auto t0 = Clock::now();
      tunnel_reap_unless_busy(*tunnel, *services);
      std::string_view phase = tunnel_phase(*tunnel);
      if (Clock::now() - t0 > 30s) ++slow_status;
      (void)phase;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(worker, 25);
  for (auto& t : threads) t.join();
  done = true;
  poller.join();
  EXPECT_EQ(slow_status, 0);
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseIdle);
  EXPECT_EQ(fakes.connects, ok_connects.load());
  EXPECT_EQ(fakes.run->runs, ok_connects.load()) << "every started thread ran, none was joined early";
  EXPECT_EQ(fakes.disconnects, ok_connects.load());
  EXPECT_GT(ok_connects.load(), 0);
}

// The status poll's reap waits for no operation and never runs beside one:
// a connect holding the lock reaps for itself, and the stop handle it stores
// for its new tunnel is never emptied by a reap of the old one.
TEST_F(TunnelState, StatusReapsOnlyWhileNoOperationRuns) {
  auto th = tunnel_thread_start(*services, "qfc-test", []() -> std::expected<void, std::string> { return {}; });
  ASSERT_TRUE(th);
  slot_set(tunnel->thread, std::move(*th));
  auto held = [&] { return slot_use(tunnel->thread, [](std::optional<TunnelThread>& t) { return t.has_value(); }); };
  ASSERT_TRUE(eventually([&] { return !tunnel_alive(*tunnel); }));
  auto stop = client::stop_handle_new();
  ASSERT_TRUE(stop);
  slot_set(tunnel->stop, *stop);
  {
    std::lock_guard op(tunnel->op);  // an operation in progress, as a connect holds it
    std::thread status([&] { EXPECT_FALSE(tunnel_reap_unless_busy(*tunnel, *services)); });
    status.join();
    EXPECT_TRUE(held()) << "the finished thread is left to the operation";
    EXPECT_TRUE(slot_get(tunnel->stop).has_value());
  }
  EXPECT_TRUE(tunnel_reap_unless_busy(*tunnel, *services));
  EXPECT_FALSE(held());
  EXPECT_FALSE(slot_get(tunnel->stop).has_value());
}

TEST_F(TunnelState, MapsChangedKicksOnlyARunningTunnelsReconciler) {
  maps_changed(*tunnel);
  EXPECT_EQ(fakes.kicks, 0);
  fakes.run->call_up = true;
  connect();
  ASSERT_TRUE(eventually([&] { return slot_get(tunnel->maps).has_value(); }));
  maps_changed(*tunnel);
  EXPECT_EQ(fakes.kicks, 1);
}

}  // namespace
}  // namespace qf::desktop::test
