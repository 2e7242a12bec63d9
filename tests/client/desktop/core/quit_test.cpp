// The program's end through a termination request, a close request without
// a tray and the tray's 退出: the tunnel stopped first, then the exit request
// with 0; a second request while that waits ends the process at once. A lost
// display ends it at once after the tunnel, with no event loop left. The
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

struct LostDisplayCase {
  const char* name;
  bool held;  // the tunnel outlives the quit's wait
};

// The display is gone: no event loop serves an exit request any more, so
// the quit runs on the calling thread and ends the process itself, after
// the tunnel came down (the controller told) or the wait ran out.
TEST_F(QuitTest, ALostDisplayStopsTheTunnelThenEndsTheProcessWithZero) {
  fakes.run->teardown = 300ms;
  for (LostDisplayCase c : {LostDisplayCase{"stops", false}, LostDisplayCase{"outlives the wait", true}}) {
    SCOPED_TRACE(c.name);
    auto app1 = std::make_shared<RecordingApp>();
    std::optional<int> code;
    std::optional<bool> alive_at_end;
    int disconnects_at_end = -1;
    Quit q{app1, tunnel, services,
           [&](int exit_code) {
             code = exit_code;
             alive_at_end = tunnel_alive(*tunnel);
             disconnects_at_end = fakes.disconnects.load();
           },
           1s};
    connect();
    const int disconnects_before = fakes.disconnects.load();
    fakes.run->held = c.held;
    const std::size_t errors_before = log.count("ERROR qfc_desktop: 退出:隧道线程 1s 内没退出");
    q.display_lost("和图形显示(:7)的连接断了");
    fakes.run->held = false;
    EXPECT_EQ(code, 0) << "ended before display_lost returned";
    EXPECT_EQ(alive_at_end, c.held);
    EXPECT_EQ(disconnects_at_end - disconnects_before, c.held ? 0 : 1) << "the controller is told before the end";
    EXPECT_EQ(log.count("ERROR qfc_desktop: 退出:隧道线程 1s 内没退出") - errors_before, c.held ? 1u : 0u);
    EXPECT_FALSE(app1->wait_exit(0ms)) << "no exit request to an event loop that no longer runs";
    EXPECT_TRUE(q.under_way());
    ASSERT_TRUE(tunnel_disconnect(*tunnel, *services, 60s).value_or(false));
  }
  EXPECT_EQ(log.count("WARN qfc_desktop: 和图形显示(:7)的连接断了:按托盘「退出」处理,先断开隧道(最多等 1s)再退出"), 2u)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

// The first end of the process: its code, and the tunnel and the
// controller's count of disconnects at that moment.
struct FirstEnd {
  std::mutex mu;
  std::optional<int> code;
  bool alive = false;
  int disconnects = -1;
  void record(int c, Tunnel& tunnel, const Fakes& fakes) {
    std::lock_guard lock(mu);
    if (code) return;
    code = c;
    alive = tunnel_alive(tunnel);
    disconnects = fakes.disconnects.load();
  }
  std::optional<int> get() {
    std::lock_guard lock(mu);
    return code;
  }
};

// The quit under way when the signal comes: the display's loss (on a thread
// of its own, as on the event loop that found it) or the tray's 退出.
enum class QuitCause { kDisplayLost, kTray };

struct JoinCase {
  const char* name;
  QuitCause cause;
  bool second_signal;  // another signal after the one that joined
};

// A termination signal while a quit of another cause tears the tunnel down
// (an X11 logout ends the display first, then sends SIGTERM) joins that
// quit: the teardown goes on and the controller is told before the end. A
// second signal after that one ends the process at once.
TEST_F(QuitTest, ASignalDuringAnotherQuitJoinsItAndOnlyASecondSignalEndsAtOnce) {
  const JoinCase cases[] = {
      {"display lost, then SIGTERM", QuitCause::kDisplayLost, false},
      {"display lost, then SIGTERM, then SIGINT", QuitCause::kDisplayLost, true},
      {"tray, then SIGTERM", QuitCause::kTray, false},
      {"tray, then SIGTERM, then SIGINT", QuitCause::kTray, true},
  };
  const std::string joined =
      "INFO qfc_desktop: 收到 SIGTERM:退出已经在进行,接着等它断开隧道(最多等 120s)再退出;再收到一次就立即退出";
  const std::string at_once = "ERROR qfc_desktop: 退出途中又收到 SIGINT:不等隧道,立即退出(下次启动会清理残留路由)";
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t joined_before = log.count(joined);
    const std::size_t at_once_before = log.count(at_once);
    auto app1 = std::make_shared<RecordingApp>();
    auto end = std::make_shared<FirstEnd>();
    // A wait far longer than any test step: the held teardown, not the
    // clock, decides when the tunnel ends.
    Quit q{app1, tunnel, services, [this, end](int code) { end->record(code, *tunnel, fakes); }, 120s};
    fakes.run->held = true;
    connect();
    const int disconnects_before = fakes.disconnects.load();
    std::thread lost;
    // Lets the teardown end and waits for the display's quit, on every way
    // out of the case.
    struct Release {
      FakeRun& run;
      std::thread& lost;
      ~Release() {
        run.held = false;
        if (lost.joinable()) lost.join();
      }
    } release{*fakes.run, lost};
    if (c.cause == QuitCause::kDisplayLost) {
      lost = std::thread([&q] { q.display_lost("和图形显示(:7)的连接断了"); });
    } else {
      q.tray();
    }
    ASSERT_TRUE(eventually([&] { return tunnel_phase(*tunnel) == kPhaseTearingDown; }));
    {
      auto w = platform::term_watch_start([&q](platform::TermRequest r) { q.request(r.name); });
      ASSERT_TRUE(w) << w.error();
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      EXPECT_TRUE(eventually([&] { return log.count(joined) > joined_before || end->get(); }));
      EXPECT_FALSE(end->get()) << "the signal cut the teardown short";
      EXPECT_EQ(log.count(joined) - joined_before, 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
      EXPECT_EQ(tunnel_phase(*tunnel), kPhaseTearingDown);
      if (c.second_signal) {
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        EXPECT_TRUE(eventually([&] { return end->get().has_value(); }));
        EXPECT_EQ(end->get(), 0);
        EXPECT_TRUE(end->alive) << "the second signal did not wait for the tunnel";
        EXPECT_EQ(log.count(at_once) - at_once_before, 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
      }
    }
    fakes.run->held = false;
    if (lost.joinable()) lost.join();
    if (c.second_signal) {
      // Ended at once above; what the first quit does afterwards no longer
      // counts (the process is gone).
    } else if (c.cause == QuitCause::kDisplayLost) {
      EXPECT_EQ(end->get(), 0);
      EXPECT_FALSE(end->alive) << "the tunnel came down before the end";
      EXPECT_EQ(end->disconnects - disconnects_before, 1) << "the controller was told before the end";
      EXPECT_FALSE(app1->wait_exit(0ms)) << "no exit request to an event loop that no longer runs";
    } else {
      EXPECT_EQ(app1->wait_exit(60s), 0);
      EXPECT_FALSE(tunnel_alive(*tunnel));
      EXPECT_EQ(fakes.disconnects.load() - disconnects_before, 1) << "the controller was told";
      EXPECT_FALSE(end->get()) << "no immediate end";
    }
    ASSERT_TRUE(tunnel_disconnect(*tunnel, *services, 60s).value_or(false));
  }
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
