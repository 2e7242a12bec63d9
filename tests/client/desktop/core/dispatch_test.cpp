/*
 * These tests cover the page-command dispatcher over the Fakes services table: exact command
 * names, argument kind checks that report the first refused key, deeply nested arguments, optional
 * defaults, replies with sorted keys, and thrown exceptions turned into failed background-task
 * replies. A status request is answered while a disconnect is still tearing the tunnel down, and
 * hours_to_secs rounds and saturates. The fixture copies the table into the core in build(), so a
 * test that changes `table` must call build() again before its calls. `call` waits on a promise
 * for the reply and returns nothing for an unhandled name.
 */
#include "client/desktop/core/commands.hpp"
#include "client/desktop/core/dispatch.hpp"
#include "tests/client/desktop/core/desktop_fakes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qf::desktop::test {
namespace {

struct Dispatch : ::testing::Test {
  Fakes fakes;
  // The fake lambdas capture `fakes`, so the counters and state they share stay readable after the
  // table is copied.
  DesktopServices table = fakes.services();
  DesktopCore core;
  std::atomic<int> autostart_calls{0};
  std::optional<std::int32_t> seen_member;
  std::optional<bool> seen_full;

  void SetUp() override {
    // The install call records the member and full-tunnel values that set_autostart passed, so the
    // tests can compare them.
    table.autostart_task_install = [this](std::int32_t m, bool f) -> std::expected<void, std::string> {
      ++autostart_calls;
      seen_member = m;
      seen_full = f;
      return {};
    };
    build();
  }
  void build() {
    // The core gets its own copy of `table`, so later edits to `table` do not reach it.
    core.services = std::make_shared<DesktopServices>(table);
    core.tunnel = std::make_shared<Tunnel>();
    core.app = std::make_shared<RecordingApp>();
    core.pool = std::make_shared<BlockingPool>();
  }
  void TearDown() override {
    // A held run never ends, so it is released first. Otherwise the disconnect would wait out its
    // whole 30 s limit.
    fakes.run->held = false;
    tunnel_disconnect(*core.tunnel, *core.services, std::chrono::seconds(30));
  }
};

TEST_F(Dispatch, NamesAreExact) {
  // Names must match exactly: case, surrounding spaces, prefixes, longer forms and the empty name
  // all go unhandled.
  for (const char* name : {"Status", "status ", " status", "stat", "statuses", ""}) {
    EXPECT_FALSE(call(core, name).has_value()) << "'" << name << "'";
  }
  // Unknown argument keys are ignored.
  auto r = call(core, "status", Json{{"ignored", 1}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->value;
}

struct ArgCase {
  const char* command;
  Json args;
  const char* refused_key;  // nullptr: accepted (the body ran)
};

TEST_F(Dispatch, ArgumentKindsAndTheFirstRefusedKey) {
  // The integer-valued float 3.0, values just past the int32 range (2147483647 + 1 and -2147483648
  // - 1), the integer 1 given as a bool, and null for a required key are all refused. Where
  // several keys are wrong, as with target and meshAddr both set to 5, the error names the first
  // one.
  const ArgCase cases[] = {
      {"connect", {{"memberId", "3"}, {"fullTunnel", true}}, "memberId"},
      {"connect", {{"memberId", 3.5}, {"fullTunnel", true}}, "memberId"},
      {"connect", {{"memberId", 3.0}, {"fullTunnel", true}}, "memberId"},
      {"connect", {{"memberId", 2147483648LL}, {"fullTunnel", true}}, "memberId"},
      {"connect", {{"memberId", -2147483649LL}, {"fullTunnel", true}}, "memberId"},
      {"connect", {{"memberId", nullptr}, {"fullTunnel", true}}, "memberId"},
      {"connect", {{"memberId", "3"}}, "memberId"},
      {"connect", {{"memberId", 7}}, "fullTunnel"},
      {"connect", {{"memberId", 7}, {"fullTunnel", 1}}, "fullTunnel"},
      {"set_autostart", {{"on", true}, {"memberId", "3"}}, "memberId"},
      {"set_autostart", {{"memberId", 3}}, "on"},
      {"set_autostart", {{"on", true}, {"fullTunnel", "yes"}}, "fullTunnel"},
      {"map_add", {{"target", "192.168.1.5"}, {"meshAddr", "10.77.9.5"}, {"hours", nullptr}, {"note", ""}}, "hours"},
      {"map_add", {{"target", "192.168.1.5"}, {"meshAddr", "10.77.9.5"}, {"hours", "8"}, {"note", ""}}, "hours"},
      {"map_add", {{"target", "192.168.1.5"}, {"meshAddr", "10.77.9.5"}, {"hours", 8}}, "note"},
      {"map_add", {{"target", 5}, {"meshAddr", 5}, {"hours", 8}, {"note", ""}}, "target"},
      {"map_del", {{"id", "1"}}, "id"},
      {"login", {{"server", "x"}, {"user", "u"}, {"password", "p"}, {"totp", 5}, {"trustNewCert", false}}, "totp"},
      {"login", {{"server", "x"}, {"user", "u"}, {"password", "p"}}, "trustNewCert"},
      {"login", {{"user", "u"}, {"password", "p"}, {"trustNewCert", false}}, "server"},
  };
  for (const auto& c : cases) {
    auto r = call(core, c.command, c.args);
    ASSERT_TRUE(r) << c.command;
    ASSERT_FALSE(r->ok) << c.command << " " << c.args;
    ASSERT_TRUE(r->value.is_string());
    std::string text = r->value.get<std::string>();
    // The error text has to name both the command and the refused key.
    EXPECT_NE(text.find(c.command), std::string::npos) << text;
    EXPECT_NE(text.find(c.refused_key), std::string::npos) << c.args << ": " << text;
  }
  EXPECT_EQ(fakes.connects, 0) << "no body ran";
  EXPECT_EQ(autostart_calls, 0);
  EXPECT_EQ(fakes.map_adds, 0);
}

// Arguments nested far deeper than any page call: the argument error, no
// body runs, and the next call is served as usual.
TEST_F(Dispatch, DeeplyNestedArgumentsAreRefused) {
  // The 100 000 levels are built by moving each level into a new array, so nothing is copied.
  Json deep = 7;
  for (int i = 0; i < 100'000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  Json args = {{"memberId", 7}, {"fullTunnel", true}};
  args["extra"] = std::move(deep);
  auto r = call(core, "connect", std::move(args));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // The message names the command, the key and the kMaxArgsNesting limit.
  EXPECT_EQ(r->value, fmt::format("命令 connect 的参数 extra 不对:嵌套超过 {} 层", kMaxArgsNesting));
  EXPECT_EQ(fakes.connects, 0);
  auto next = call(core, "status");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ok) << next->value;
}

TEST_F(Dispatch, AcceptedArgumentsReachTheBodies) {
  // memberId 0 reaches the connect body.
  std::int32_t connect_member = -1;
  // This connect records its member and fails, which shows that the body ran and that its error
  // text is passed through unchanged.
  table.client_connect = [&](client::State&, std::int32_t m) -> std::expected<client::ConnectOutcome, std::string> {
    connect_member = m;
    return std::unexpected(std::string("出口不存在"));
  };
  build();
  auto c = call(core, "connect", {{"memberId", 0}, {"fullTunnel", false}});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ok);
  EXPECT_EQ(c->value, "出口不存在");
  EXPECT_EQ(connect_member, 0);

  // set_autostart with only "on", or null optionals: the body's defaults.
  fakes.state.last_member_id = 8;
  for (Json args : {Json{{"on", true}}, Json{{"on", true}, {"memberId", nullptr}, {"fullTunnel", nullptr}}}) {
    auto r = call(core, "set_autostart", args);
    ASSERT_TRUE(r && r->ok) << args;
    EXPECT_EQ(seen_member, 8);
    EXPECT_EQ(seen_full, true);
  }
  auto given = call(core, "set_autostart", {{"on", true}, {"memberId", 3}, {"fullTunnel", false}});
  ASSERT_TRUE(given && given->ok);
  EXPECT_EQ(seen_member, 3);
  EXPECT_EQ(seen_full, false);

  // map_add: hours 8 and 0.5 alike, note "" accepted; not connected.
  for (Json hours : {Json(8), Json(0.5)}) {
    auto r =
        call(core, "map_add", {{"target", "192.168.1.5"}, {"meshAddr", "10.77.9.5"}, {"hours", hours}, {"note", ""}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "先连接到网关,再建临时映射") << "byte for byte";
  }
  EXPECT_EQ(fakes.map_adds, 0);
}

TEST_F(Dispatch, RepliesHaveSortedKeys) {
  auto r = call(core, "status");
  ASSERT_TRUE(r && r->ok);
  std::string text = client::json_compact(r->value);
  const char* keys[] = {"can_elevate", "connected",  "device_name", "gateway",   "last_error", "last_member_id",
                        "log",         "log_path",   "logged_in",   "map_stats", "maps",       "phase",
                        "platform",    "privileged", "server",      "state_dir", "tunnel_ip",  "username"};
  // Each key is searched for from the position of the previous one, so a key out of order is not
  // found and the test fails.
  std::size_t at = 0;
  for (const char* k : keys) {
    auto pos = text.find(std::string("\"") + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k << " in order in " << text;
    at = pos;
  }
  EXPECT_EQ(r->value.size(), 18u);
  EXPECT_EQ(r->value["platform"], "windows");
  EXPECT_EQ(r->value["can_elevate"], false);
  // The log path is the fake state_dir with qfc.log appended.
  EXPECT_EQ(r->value["log_path"], "/tmp/qfc-fake-home/qfc.log");
}

TEST_F(Dispatch, AThrowingBodyIsAFailedBackgroundTask) {
  // The exception thrown from state_load becomes a failed reply that starts with the
  // background-task prefix and carries the exception's text.
  table.state_load = []() -> std::expected<client::State, std::string> { throw std::runtime_error("爆了"); };
  build();
  auto r = call(core, "exits");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->value, "后台任务失败:爆了");
  auto again = call(core, "get_autostart");
  ASSERT_TRUE(again && again->ok) << "the next call is served as usual";
}

TEST_F(Dispatch, BrokenSlotFailsStatusAsABackgroundTask) {
  // The throwing callback leaves the last_error slot broken, so reading it in status throws and is
  // reported the same way.
  EXPECT_ANY_THROW(slot_use(core.tunnel->last_error, [](auto&) { throw 1; }));
  auto r = call(core, "status");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->value.get<std::string>().starts_with("后台任务失败:")) << r->value;
}

// The run's teardown lasts until the test lets it end, so the disconnect
// holds the operation lock throughout: each status is answered while the
// disconnect still waits.
TEST_F(Dispatch, StatusIsAnsweredWhileADisconnectWaits) {
  fakes.run->held = true;
  auto c = call(core, "connect", {{"memberId", 7}, {"fullTunnel", false}});
  ASSERT_TRUE(c && c->ok) << (c ? c->value.dump() : "");
  // running reaches 1 once the run is past its start and is waiting for the stop flag.
  ASSERT_TRUE(eventually([&] { return fakes.run->running == 1; }));
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto fut = promise->get_future();
  ASSERT_TRUE(invoke_dispatch(core, "disconnect", Json::object(), [promise](bool ok, Json v) {
    promise->set_value({ok, std::move(v)});
  }));
  // The disconnect has set the stop flag and now waits for the run to finish.
  ASSERT_TRUE(eventually([&] { return tunnel_phase(*core.tunnel) == kPhaseTearingDown; }));
  for (int i = 0; i < 3; ++i) {
    auto s = call(core, "status");
    ASSERT_TRUE(s && s->ok);
    // Each status is answered while the disconnect reply is still pending, and it reports
    // tearing_down as not connected.
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "answered only after the disconnect";
    EXPECT_EQ(s->value["phase"], "tearing_down");
    EXPECT_EQ(s->value["connected"], false);
  }
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  fakes.run->held = false;
  auto d = fut.get();
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.value, Json({{"ok", true}}));
}

// hours_to_secs multiplies by 3600 and rounds to the nearest second with halves going away from
// zero, so 0.5 s gives 1 and -0.5 s gives -1, while 0.49 s gives 0. NaN gives 0, and anything past
// the int64 range saturates. The last case saturates because 9223372036854775807.0 rounds to 2^63,
// one past the maximum.
TEST(HoursToSecs, RoundingAndSaturation) {
  struct Case {
    double hours;
    std::int64_t secs;
  } cases[] = {
      {8, 28800},
      {0.5, 1800},
      {0.5 / 3600, 1},
      {0.49 / 3600, 0},
      {-0.5 / 3600, -1},
      {-1, -3600},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {9223372036854775807.0 / 3600, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(hours_to_secs(c.hours), c.secs) << c.hours;
}

}  // namespace
}  // namespace qf::desktop::test
