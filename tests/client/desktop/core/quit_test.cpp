// The program's end through a termination request, a close request without
// a tray and the tray's 退出: the tunnel stopped first, then the exit request
// with 0; a second request while that waits ends the process at once. The
// requests are real signals sent to this process, through the watch the
// windowed program uses.

#include "client/desktop/core/connect.hpp"
#include "client/desktop/core/quit.hpp"
#include "platform/term_signal.hpp"
#include "tests/client/desktop/core/desktop_fakes.hpp"
#include "tests/support/log_lines.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <optional>

namespace qf::desktop::test {
namespace {

// What the end of the process would have been.
struct EndNow {
  std::mutex mu;
  std::optional<int> code;
  void operator()(int c) {
    std::lock_guard lock(mu);
    if (!code) code = c;
  }
  std::optional<int> get() {
    std::lock_guard lock(mu);
    return code;
  }
};

struct QuitTest : ::testing::Test {
  Fakes fakes;
  std::shared_ptr<const DesktopServices> services = std::make_shared<DesktopServices>(fakes.services());
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<Tunnel> tunnel = std::make_shared<Tunnel>();
  std::shared_ptr<EndNow> ended = std::make_shared<EndNow>();
  Quit quit{app, tunnel, services, [e = ended](int code) { (*e)(code); }};
  qf::test::LogLines log{"info"};

  // Connects and waits until the run is up.
  void connect() {
    int before = fakes.run->running;
    auto r = connect_blocking(app, tunnel, services, 7, false);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(eventually([&] { return fakes.run->running > before; }));
  }
  // Signals go to the quit while the watch lives.
  std::unique_ptr<platform::TermWatch> watch() {
    auto w = platform::term_watch_start([this](platform::TermRequest r) { quit.request(r.name); });
    EXPECT_TRUE(w) << w.error();
    return w ? std::move(*w) : nullptr;
  }
  void TearDown() override {
    fakes.run->held = false;
    tunnel_disconnect(*tunnel, *services, std::chrono::seconds(60));
  }
};

struct SignalCase {
  int number;
  const char* name;
};

TEST_F(QuitTest, EachTerminationSignalStopsTheTunnelThenExitsWithZero) {
  fakes.run->teardown = 300ms;
  for (SignalCase c : {SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"}, SignalCase{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    // A quit of its own for each signal, as each is the first of a process.
    auto app1 = std::make_shared<RecordingApp>();
    auto ended1 = std::make_shared<EndNow>();
    Quit q{app1, tunnel, services, [ended1](int code) { (*ended1)(code); }};
    auto w = platform::term_watch_start([&q](platform::TermRequest r) { q.request(r.name); });
    ASSERT_TRUE(w) << w.error();
    connect();
    ASSERT_EQ(::kill(::getpid(), c.number), 0);
    EXPECT_EQ(app1->wait_exit(60s), 0);
    EXPECT_FALSE(tunnel_alive(*tunnel)) << "the tunnel ended before the exit request";
    EXPECT_EQ(tunnel_phase(*tunnel), kPhaseIdle);
    EXPECT_FALSE(ended1->get()) << "no immediate end";
    EXPECT_EQ(
        log.count(fmt::format("INFO qfc_desktop: 收到 {}:按托盘「退出」处理,先断开隧道(最多等 15s)再退出", c.name)), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
  }
  EXPECT_EQ(fakes.disconnects, 3) << "the controller was told each time";
}

TEST_F(QuitTest, ASecondSignalWhileTheTunnelTearsDownEndsAtOnce) {
  fakes.run->held = true;  // the teardown lasts until the test lets it end
  connect();
  auto w = watch();
  ASSERT_TRUE(w);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return tunnel_phase(*tunnel) == kPhaseTearingDown; }));
  EXPECT_FALSE(app->wait_exit(300ms)) << "the first waits for the tunnel";
  EXPECT_FALSE(ended->get());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return ended->get().has_value(); }));
  EXPECT_EQ(tunnel_phase(*tunnel), kPhaseTearingDown) << "the second did not wait for the tunnel";
  EXPECT_EQ(ended->get(), 0);
  EXPECT_EQ(log.count("ERROR qfc_desktop: 退出途中又收到 SIGINT:不等隧道,立即退出(下次启动会清理残留路由)"), 1u)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

TEST_F(QuitTest, ACloseWithoutTrayQuitsOnceAndSaysWhy) {
  fakes.run->teardown = 300ms;
  connect();
  quit.without_tray("状态通知区上没有托盘宿主");
  quit.without_tray("状态通知区上没有托盘宿主");
  EXPECT_EQ(app->wait_exit(60s), 0);
  EXPECT_FALSE(tunnel_alive(*tunnel));
  EXPECT_EQ(log.count("WARN qfc_desktop: 关闭窗口就退出程序:状态通知区上没有托盘宿主"), 1u)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_TRUE(quit.under_way());
  EXPECT_FALSE(ended->get());
}

TEST_F(QuitTest, WithoutTheWatchASignalIsNoLongerCaught) {
  // The watch restores the handling there was: here, one that records.
  static std::atomic<int> seen{0};
  struct sigaction mine {};
  mine.sa_handler = [](int) { ++seen; };
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, &mine, &before), 0);
  {
    auto w = watch();
    ASSERT_TRUE(w);
    EXPECT_FALSE(platform::term_watch_start([](platform::TermRequest) {})) << "one watch at a time";
  }
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_TRUE(eventually([&] { return seen.load() == 1; }));
  EXPECT_FALSE(app->wait_exit(200ms));
  ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace qf::desktop::test
