// The shared state of the mapping stack: the engine's hook, the rule list,
// the queue bounds, the engine's wake event and the broken-lock fallbacks.

#include "client/maps/stack_shared.hpp"
#include "tests/client/maps/ipv4_number.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qf::client {
namespace {

// Each test gets a fresh StackShared and a StackHook built from it. `shared` is declared before
// `hook`, so it is constructed first and the initializer can hand it over. The waker is replaced
// by a counter, so a test can tell exactly how many times the hook or the device asked the stack
// thread to wake.
struct Fixture : ::testing::Test {
  Fixture() : shared(std::make_shared<StackShared>()), hook(shared) {
    shared->waker = [this] { ++wakes; };
  }
  // Builds a 40-byte buffer that passes the hook's length and protocol checks. Byte 0 is 0x45,
  // IPv4 with a 20-byte header, and byte 9, the protocol field, is 6 for TCP. The last byte
  // carries a tag, so packets can be told apart after they leave a queue.
  Packet tcp_packet(std::uint8_t tag = 0) {
    Packet p(40, 0);
    p[0] = 0x45;
    p[9] = 6;
    p[39] = tag;
    return p;
  }
  std::shared_ptr<StackShared> shared;
  StackHook hook;
  int wakes = 0;
};

using StackShared_ = Fixture;

// One row of the rule table: a rule list, a destination, whether the hook claims that destination,
// and the LAN address it translates to (nullopt when no rule covers it).
struct MatchCase {
  const char* name;
  std::vector<MapRule> rules;
  std::uint32_t dst;
  bool matches;
  std::optional<std::uint32_t> lan;
};

TEST_F(StackShared_, RulesDecideMatchesAndTranslation) {
  const MapRule net{1, ip(100, 64, 5, 0), ip(192, 168, 50, 0), 24};
  const MapRule host{2, ip(100, 64, 6, 7), ip(192, 168, 9, 9), 32};
  const MapRule wide{3, ip(100, 64, 0, 0), ip(10, 1, 0, 0), 16};
  const MatchCase cases[] = {
      {"no rules", {}, ip(100, 64, 5, 1), false, std::nullopt},
      {"range start", {net}, ip(100, 64, 5, 0), true, ip(192, 168, 50, 0)},
      {"range end", {net}, ip(100, 64, 5, 255), true, ip(192, 168, 50, 255)},
      {"just past", {net}, ip(100, 64, 6, 0), false, std::nullopt},
      {"just before", {net}, ip(100, 64, 4, 255), false, std::nullopt},
      {"host rule", {host}, ip(100, 64, 6, 7), true, ip(192, 168, 9, 9)},
      {"host rule neighbour", {host}, ip(100, 64, 6, 8), false, std::nullopt},
      {"earlier rule decides", {net, wide}, ip(100, 64, 5, 10), true, ip(192, 168, 50, 10)},
      {"later rule when the first misses", {net, wide}, ip(100, 64, 7, 10), true, ip(10, 1, 7, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row replaces the whole list, so no rule from the previous row carries over.
    map_rules_replace(hook, c.rules);
    EXPECT_EQ(hook.local_stack_matches(c.dst), c.matches);
    EXPECT_EQ(map_translate(map_rules_snapshot(hook), c.dst), c.lan);
  }
}

// The 9-byte packet and the UDP packet (protocol 17) are counted as non-TCP and wake nobody. Each
// of the next kMapQueueLimit packets wakes once. The packet past the limit is dropped with no wake
// and no change to the non-TCP count, so overflow is not counted there.
TEST_F(StackShared_, DeliverDropsShortAndNonTcpAndBoundsTheQueue) {
  hook.local_stack_deliver(Packet(9, 0));
  Packet udp = tcp_packet();
  udp[9] = 17;
  hook.local_stack_deliver(udp);
  EXPECT_EQ(shared->stats->non_tcp_dropped.load(), 2u);
  EXPECT_EQ(wakes, 0);
  for (std::size_t i = 0; i < kMapQueueLimit; ++i) hook.local_stack_deliver(tcp_packet());
  EXPECT_EQ(wakes, static_cast<int>(kMapQueueLimit));
  hook.local_stack_deliver(tcp_packet());  // the 1025th: dropped, nobody woken
  EXPECT_EQ(wakes, static_cast<int>(kMapQueueLimit));
  std::size_t n = 0;
  shared->inbound.with([&](std::deque<Packet>& q) { n = q.size(); });
  EXPECT_EQ(n, kMapQueueLimit);
  EXPECT_EQ(shared->stats->non_tcp_dropped.load(), 2u);
}

// Only the most recently set engine event is signalled, and it is signalled even when the outbound
// queue is full. The loop runs i up to kMapQueueLimit, so exactly one packet is dropped, and
// polling returns tags 0 through kMapQueueLimit-1 in transmit order. The 8-bit tag wraps past 255.
TEST_F(StackShared_, DeviceFeedsTheEngineInOrderAndAlwaysSignals) {
  EXPECT_EQ(hook.local_stack_poll_outbound(), std::nullopt);
  StackDevice dev(shared, 1400);
  EXPECT_EQ(dev.mtu(), 1400u);
  auto first = mesh0::wake_event_new();
  auto second = mesh0::wake_event_new();
  ASSERT_TRUE(first && second);
  stack_set_engine_wake(hook, *first);
  stack_set_engine_wake(hook, *second);  // replaces the first
  for (std::size_t i = 0; i < kMapQueueLimit + 1; ++i) {
    auto fill = [&](std::span<std::uint8_t> b) { b[0] = static_cast<std::uint8_t>(i); };
    dev.transmit(20, fill);
  }
  EXPECT_FALSE((*first)->is_set());
  EXPECT_TRUE((*second)->is_set());
  (*second)->reset();
  auto fill = [](std::span<std::uint8_t> b) { b[0] = 0xEE; };
  dev.transmit(20, fill);  // queue full: dropped, the engine still signalled
  EXPECT_TRUE((*second)->is_set());
  // The tag byte confirms the order held and that the dropped packets never entered the queue.
  for (std::size_t i = 0; i < kMapQueueLimit; ++i) {
    auto p = hook.local_stack_poll_outbound();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 20u);
    EXPECT_EQ((*p)[0], static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(hook.local_stack_poll_outbound(), std::nullopt);

  // The device reads what the loop admitted, oldest first.
  shared->admitted.with([&](std::deque<Packet>& q) {
    q.push_back(tcp_packet(1));
    q.push_back(tcp_packet(2));
  });
  EXPECT_EQ(dev.receive()->at(39), 1);
  EXPECT_EQ(dev.receive()->at(39), 2);
  EXPECT_EQ(dev.receive(), std::nullopt);
}

// Stopping sets the flag and calls the waker every time, including a repeated stop.
TEST_F(StackShared_, StopSetsTheFlagAndWakesAtOnce) {
  stack_stop(hook);
  EXPECT_TRUE(shared->stop.load());
  EXPECT_EQ(wakes, 1);
  stack_stop(hook);  // again, with nobody listening
  EXPECT_EQ(wakes, 2);
  // The hook keeps working after the stop.
  map_rules_replace(hook, {{1, ip(100, 64, 5, 0), ip(10, 0, 0, 0), 24}});
  EXPECT_TRUE(hook.local_stack_matches(ip(100, 64, 5, 3)));
}

// The writer alternates between two 50-rule lists whose mesh addresses differ in the second octet
// (64 against 65). A snapshot that mixed the two would hold rules with different second octets,
// and `torn` counts every such rule. The size is checked on each pass because both lists have 50
// rules.
TEST_F(StackShared_, ScansSeeTheWholeOldOrTheWholeNewList) {
  std::vector<MapRule> a, b;
  for (int i = 0; i < 50; ++i) a.push_back({i, ip(100, 64, i, 0), ip(10, 0, i, 0), 24});
  for (int i = 0; i < 50; ++i) b.push_back({i, ip(100, 65, i, 0), ip(10, 0, i, 0), 24});
  map_rules_replace(hook, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 0; n < 2000; ++n) map_rules_replace(hook, n % 2 ? a : b);
    done = true;
  });
  int torn = 0;
  while (!done) {
    auto snap = map_rules_snapshot(hook);
    ASSERT_EQ(snap.size(), 50u);
    // `>>` binds tighter than `&`, so this reads (mesh_addr >> 16) & 0xFF, the second octet.
    std::uint32_t second_octet = snap.front().mesh_addr >> 16 & 0xFF;
    for (const auto& r : snap) torn += (r.mesh_addr >> 16 & 0xFF) != second_octet;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

// `breaks` throws inside `with` so that the lock reports itself broken. After that, each hook or
// device call falls back instead of throwing: rules read as empty, new rules are discarded but the
// thread is still woken, polls and receives return nullopt, and a new engine event is not kept.
TEST_F(StackShared_, BrokenLocksFallBackWithoutEndingTheCaller) {
  map_rules_replace(hook, {{1, ip(100, 64, 5, 0), ip(10, 0, 0, 0), 24}});
  auto breaks = [](auto& locked) {
    EXPECT_ANY_THROW(locked.with([](auto&) { throw std::runtime_error("holder died"); }));
    EXPECT_TRUE(locked.broken());
  };
  breaks(shared->rules);
  // A covering rule was stored before the break, yet matching now reports no match.
  EXPECT_FALSE(hook.local_stack_matches(ip(100, 64, 5, 1)));
  EXPECT_TRUE(map_rules_snapshot(hook).empty());
  int before = wakes;
  map_rules_replace(hook, {});
  EXPECT_EQ(wakes, before + 1);  // the new list is discarded, the thread still woken

  breaks(shared->inbound);
  before = wakes;
  hook.local_stack_deliver(tcp_packet());
  EXPECT_EQ(wakes, before + 1);
  // The packet is valid TCP, so it is not counted as non-TCP even though the broken queue cannot
  // take it.
  EXPECT_EQ(shared->stats->non_tcp_dropped.load(), 0u);

  breaks(shared->outbound);
  EXPECT_EQ(hook.local_stack_poll_outbound(), std::nullopt);
  breaks(shared->admitted);
  StackDevice dev(shared, 1400);
  EXPECT_EQ(dev.receive(), std::nullopt);

  auto wake = mesh0::wake_event_new();
  ASSERT_TRUE(wake);
  breaks(shared->engine_wake);
  stack_set_engine_wake(hook, *wake);
  // A count of 1 means only the test's own handle holds the event, so the hook discarded it, and
  // transmit below has nothing to signal.
  EXPECT_EQ(wake->use_count(), 1);  // not kept
  auto fill = [](std::span<std::uint8_t>) {};
  dev.transmit(20, fill);
  EXPECT_FALSE((*wake)->is_set());
}

}  // namespace
}  // namespace qf::client
