// The reconciler: validating the controller's entries into rules and
// rejects, the unchanged-list shortcut, the wait with kicks and the stop
// flag, the fetch loop's warnings, and the stop.

#include "client/maps/maps_sync.hpp"
#include "tests/client/maps/ipv4_number.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qf::client {
namespace {

using namespace std::chrono_literals;

// Fills only the four fields the reconciler reads; `note` keeps its default, so a test that needs
// it sets it afterwards.
MapEntry entry(std::int32_t id, std::string mesh, std::string lan, std::int32_t prefix) {
  MapEntry e;
  e.id = id;
  e.mesh_addr = std::move(mesh);
  e.lan_addr = std::move(lan);
  e.prefix_len = prefix;
  return e;
}

// Each test gets a fresh `StackHook` over a fresh `StackShared`, and `rules()` reads the live
// rules through that hook. `map_rejects_snapshot` takes no hook, so tests check rejects right
// after the apply that produced them.
struct Reconciler : ::testing::Test {
  Reconciler() : hook(std::make_shared<StackHook>(std::make_shared<StackShared>())) {}
  std::vector<MapRule> rules() const { return map_rules_snapshot(*hook); }
  std::shared_ptr<StackHook> hook;
};

TEST_F(Reconciler, EntriesBecomeRulesOrRejects) {
  const auto good = entry(1, " 100.64.1.0 ", "\t192.168.1.0", 24);
  struct Case {
    const char* name;
    std::vector<MapEntry> entries;
    std::vector<MapRule> rules;
    std::vector<MapReject> rejects;
    std::size_t warnings;
  };
  // Rules hold parsed addresses, so the spaces around them are dropped. Reject texts quote the
  // addresses as they were given, spaces included, as in the prefix 33 case. In this table,
  // prefixes 24 and 32 become rules, while 0 and 33 are rejected.
  const Case cases[] = {
      {"spaces around the addresses", {good}, {{1, ip(100, 64, 1, 0), ip(192, 168, 1, 0), 24}}, {}, 0},
      {"prefix 0", {entry(2, "100.64.1.0", "192.168.1.0", 0)}, {}, {{2, "地址非法(100.64.1.0 / 192.168.1.0)"}}, 1},
      {"prefix 33 beside a good one",
       {entry(3, " 100.64.2.0", "192.168.2.0 ", 33), good},
       {{1, ip(100, 64, 1, 0), ip(192, 168, 1, 0), 24}},
       {{3, "地址非法( 100.64.2.0 / 192.168.2.0 )"}},
       1},
      {"address that does not read",
       {entry(4, "100.64.1", "192.168.1.0", 24), entry(5, "100.64.3.0", "lan", 24)},
       {},
       {{4, "地址非法(100.64.1 / 192.168.1.0)"}, {5, "地址非法(100.64.3.0 / lan)"}},
       2},
      {"host rule", {entry(6, "100.64.9.9", "10.0.0.7", 32)}, {{6, ip(100, 64, 9, 9), ip(10, 0, 0, 7), 32}}, {}, 0},
  };
  // Every case runs a full apply (last argument true) with an empty check, so the summary line is
  // logged once even when no rule comes out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qf::test::LogLines log;
    maps_apply(*hook, c.entries, {}, true);
    auto live = rules();
    ASSERT_EQ(live.size(), c.rules.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(live[i].id, c.rules[i].id);
      EXPECT_EQ(live[i].mesh_addr, c.rules[i].mesh_addr);
      EXPECT_EQ(live[i].lan_addr, c.rules[i].lan_addr);
      EXPECT_EQ(live[i].prefix_len, c.rules[i].prefix_len);
    }
    EXPECT_EQ(map_rejects_snapshot(), c.rejects);
    // One warning per rejected entry: the case with two unreadable entries expects two warnings
    // but still only one summary.
    EXPECT_EQ(log.count(",跳过"), c.warnings);
    // The summary carries the count of live rules. The "rejected" part of the summary appears only
    // when the case has rejects.
    EXPECT_EQ(log.count(fmt::format("临时映射对账:生效 {} 条", c.rules.size())), 1u);
    EXPECT_EQ(log.count(" 条被拒"), c.rejects.empty() ? 0u : 1u);
  }
}

TEST_F(Reconciler, AnEmptyInitialListIsAFullApply) {
  // Both addresses fail to read, which leaves one reject for the following apply to clear.
  maps_apply(*hook, {entry(1, "x", "y", 24)}, {}, true);
  ASSERT_EQ(map_rejects_snapshot().size(), 1u);
  qf::test::LogLines log;
  // An empty list with the full flag is still applied: it logs a summary of 0 rules and empties
  // the rejects left by the first apply.
  maps_apply(*hook, {}, {}, true);
  EXPECT_EQ(log.with("临时映射对账").size(), 1u);
  EXPECT_NE(log.with("临时映射对账")[0].find("临时映射对账:生效 0 条"), std::string::npos);
  EXPECT_EQ(log.count("被拒"), 0u);
  EXPECT_TRUE(map_rejects_snapshot().empty());
}

TEST_F(Reconciler, AnUnchangedListTouchesNothing) {
  const std::vector<MapEntry> list = {entry(1, "100.64.1.0", "192.168.1.0", 24),
                                      entry(2, "100.64.2.0", "192.168.2.0", 24), entry(3, "bad", "192.168.3.0", 24)};
  maps_apply(*hook, list, {}, true);
  ASSERT_EQ(map_rejects_snapshot().size(), 1u);
  int wakes = 0;
  // The waker is installed after the first apply, so `wakes` counts only the applies that follow.
  hook->shared()->waker = [&] { ++wakes; };
  {
    qf::test::LogLines log;
    auto same = list;
    same[2].lan_addr = "other";  // differs only in an entry that fails anyway
    same[0].note = "notes are not compared";
    // With the full flag off, this list counts as unchanged. Its only differences are a note and
    // the LAN address of an entry that fails anyway. So nothing is logged, the stack is not woken,
    // and the old reject text, with its old LAN address, stays as it was.
    maps_apply(*hook, same, {}, false);
    EXPECT_EQ(log.count("临时映射"), 0u);
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(map_rejects_snapshot(), (std::vector<MapReject>{{3, "地址非法(bad / 192.168.3.0)"}}));
  }
  {
    qf::test::LogLines log;
    // Order counts as a change: the rules follow the new order (id 2 first), the stack is woken
    // once, and entry 3's reject goes because entry 3 is no longer listed.
    maps_apply(*hook, {list[1], list[0]}, {}, false);  // the same entries in another order
    EXPECT_EQ(log.count("临时映射对账:生效 2 条"), 1u);
    EXPECT_EQ(rules()[0].id, 2);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(map_rejects_snapshot().empty());
  }
}

TEST_F(Reconciler, TheCheckSeesTheFirstAndLastLanAddress) {
  std::vector<std::uint32_t> seen;
  // Records every address the check is asked about and refuses just 192.168.1.0. The reject text
  // is then that address, a colon, and the refusal.
  auto refuse_first = [&](std::uint32_t a) -> std::expected<void, std::string> {
    seen.push_back(a);
    if (a == ip(192, 168, 1, 0)) return std::unexpected(std::string("不在本机网段"));
    return {};
  };
  qf::test::LogLines log;
  maps_apply(*hook, {entry(7, "100.64.1.0", "192.168.1.0", 24), entry(8, "100.64.2.0", "192.168.2.0", 24)},
             refuse_first, true);
  // Each entry's LAN range is checked at its first address and, for a /24, at its last
  // (x.x.x.255). Entry 7 stops at its refused first address, so three addresses are seen, not
  // four.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{ip(192, 168, 1, 0), ip(192, 168, 2, 0), ip(192, 168, 2, 255)}));
  EXPECT_EQ(map_rejects_snapshot(), (std::vector<MapReject>{{7, "192.168.1.0:不在本机网段"}}));
  EXPECT_EQ(log.count("临时映射 #7 目标复核不通过:192.168.1.0:不在本机网段;不生效"), 1u);
  EXPECT_EQ(log.count("临时映射对账:生效 1 条,1 条被拒"), 1u);
  EXPECT_EQ(log.count("  #8 100.64.2.0/24 → 192.168.2.0/24"), 1u);
  ASSERT_EQ(rules().size(), 1u);
  // A refused entry is a candidate but no rule: the next fetch checks it again.
  seen.clear();
  maps_apply(
      *hook, {entry(7, "100.64.1.0", "192.168.1.0", 24), entry(8, "100.64.2.0", "192.168.2.0", 24)},
      [&](std::uint32_t a) -> std::expected<void, std::string> {
        seen.push_back(a);
        return {};
      },
      false);
  EXPECT_EQ(rules().size(), 2u);
  EXPECT_TRUE(map_rejects_snapshot().empty());
}

TEST(MapsWait, KicksStopAndTimeout) {
  MapsKick kick;
  std::atomic<bool> stop{false};
  auto timed = [&](auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::steady_clock::now() - t0;
  };
  // A kick before the wait ends it at once, and counts once (the bounds
  // below only tell an end by the kick or stop from the 60 s wait running out).
  maps_kick(kick);
  maps_kick(kick);
  // Two kicks before the wait collapse into one. This wait ends at once, and the next 100 ms wait
  // runs its full length because no kick is left pending.
  EXPECT_LT(timed([&] { maps_wait(kick, 60s, stop); }), 30s);
  EXPECT_GE(timed([&] { maps_wait(kick, 100ms, stop); }), 100ms);
  // A kick during a long wait.
  std::thread kicker([&] {
    std::this_thread::sleep_for(50ms);
    maps_kick(kick);
  });
  EXPECT_LT(timed([&] { maps_wait(kick, 60s, stop); }), 30s);
  kicker.join();
  // A wait that ends on a kick clears the flag.
  EXPECT_FALSE(kick.kicked);
  // The stop flag is seen within the poll slice, without a notify.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  // The fourth argument is the poll slice: the stop flag is read every 20 ms, so a flag set
  // without a kick still ends the 60 s wait.
  EXPECT_LT(timed([&] { maps_wait(kick, 60s, stop, 20ms); }), 30s);
  stopper.join();
}

struct SyncRun : Reconciler {
  std::shared_ptr<MapsKick> kick = std::make_shared<MapsKick>();
  mesh0::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // All three intervals at 5 ms keep the fetch loop turning fast enough for dozens of fetches.
  MapsTiming fast{5ms, 5ms, 5ms};
};

TEST_F(SyncRun, FortyFailedFetchesWarnThreeTimes) {
  std::atomic<int> calls{0};
  qf::test::LogLines log;
  // Calls 1 to 40 fail and call 41 returns an empty list. Calls from 42 on fail again, and call 43
  // also sets stop. The failure count warns at 1, 20 and 40, then restarts after the success, so
  // call 42 warns as failure 1: four warnings in all.
  auto fetch = [&]() -> std::expected<std::vector<MapEntry>, std::string> {
    int n = ++calls;
    if (n == 41) return std::vector<MapEntry>{};
    if (n >= 43) stop->store(true);
    return std::unexpected(std::string("连不上主控"));
  };
  // The initial list is applied first. The failing fetches keep it in place, and the stop empties
  // the rules at the end.
  auto t = maps_sync_start(hook, {entry(1, "100.64.1.0", "192.168.1.0", 24)}, {}, stop, kick, fetch, fast);
  t.join();
  auto warns = log.with("拉取临时映射清单失败");
  ASSERT_EQ(warns.size(), 4u);
  for (auto [i, n] : {std::pair{0, 1}, {1, 20}, {2, 40}, {3, 1}}) {
    EXPECT_NE(
        warns[static_cast<std::size_t>(i)].find(fmt::format("拉取临时映射清单失败({} 次):连不上主控;维持现状", n)),
        std::string::npos);
  }
  EXPECT_EQ(log.count("临时映射对账已停"), 1u);
  EXPECT_TRUE(rules().empty());
}

TEST_F(SyncRun, AppliesTheInitialListThenFetchesAfterAKickAndEmptiesTheRulesAtStop) {
  // With the first two intervals at an hour, no fetch happens unless kicked. The short third
  // interval lets the stop flag be seen quickly.
  MapsTiming slow{std::chrono::hours(1), std::chrono::hours(1), 20ms};
  std::atomic<int> calls{0};
  auto fetch = [&]() -> std::expected<std::vector<MapEntry>, std::string> {
    ++calls;
    return std::vector<MapEntry>{entry(1, "100.64.1.0", "192.168.1.0", 24), entry(2, "100.64.2.0", "192.168.2.0", 24)};
  };
  qf::test::LogLines log;
  auto t = maps_sync_start(hook, {entry(1, "100.64.1.0", "192.168.1.0", 24)}, {}, stop, kick, fetch, slow);
  auto until = [](auto pred) { return qf::test::eventually(pred, 60s, 10ms); };
  EXPECT_TRUE(until([&] { return rules().size() == 1; }));
  // One rule from the initial list and no fetch yet: the initial list is applied without a fetch.
  EXPECT_EQ(calls.load(), 0);
  maps_kick(*kick);
  EXPECT_TRUE(until([&] { return rules().size() == 2; }));
  EXPECT_EQ(calls.load(), 1);
  auto t0 = std::chrono::steady_clock::now();
  stop->store(true);
  t.join();
  // Shows the stop does not sit out the hour-long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << "the stop waited for the hour";
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(log.count("临时映射对账已停"), 1u);
}

// Nothing may leave the thread: a fetch that throws ends the reconciler as
// a stop would, with the rules emptied and an ERROR line.
TEST_F(SyncRun, AFetchThatThrowsEndsTheThreadWithTheRulesEmptied) {
  qf::test::LogLines log;
  // The throw escapes the fetch on the reconciler's thread; the test expects it caught there,
  // logged, and the rules emptied.
  auto fetch = []() -> std::expected<std::vector<MapEntry>, std::string> { throw std::runtime_error("坏了"); };
  auto t = maps_sync_start(hook, {entry(1, "100.64.1.0", "192.168.1.0", 24)}, {}, stop, kick, fetch, fast);
  t.join();
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(log.count("临时映射对账异常结束:坏了"), 1u);
}

}  // namespace
}  // namespace qf::client
