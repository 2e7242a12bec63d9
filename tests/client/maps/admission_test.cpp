// Admission with crafted SYNs and a clock the test moves; LAN hosts are
// kernel sockets on the loopback of a test namespace.

#include "tests/client/maps/lan_server.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/client/maps/stack_rig.hpp"

#include <gtest/gtest.h>

namespace qf::client::test {
namespace {

using qf::test::NetNs;

// Fills the accept queue of a listener (backlog 0) on 127.0.0.10:`port` that
// never accepts: the kernel then drops further SYNs.
std::vector<int> fill_queue(std::uint16_t port) {
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kLan);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fds;
}

// A port on which nothing listens in the caller's namespace.
std::uint16_t closed_port() { return 9; }

struct SynCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool syn;
};

std::vector<std::uint8_t> tcp(std::uint8_t flags, std::uint8_t ihl = 5, std::uint8_t doff = 5, int len_delta = 0) {
  std::vector<std::uint8_t> p(std::size_t{ihl} * 4 + 20, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  std::size_t total = static_cast<std::size_t>(static_cast<int>(p.size()) + len_delta);
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[9] = 6;
  p[16] = 100, p[17] = 64, p[18] = 5, p[19] = 10;
  std::size_t t = std::size_t{ihl} * 4;
  p[t + 2] = 0x1F, p[t + 3] = 0x90;  // port 8080
  p[t + 12] = static_cast<std::uint8_t>(doff << 4);
  p[t + 13] = flags;
  return p;
}

TEST(SynClassifier, OnlyWellFormedOpeningSynsAreHeld) {
  auto udp = tcp(kSyn);
  udp[9] = 17;
  auto long_header = tcp(kSyn);
  long_header[0] = 0x4F;  // 60 bytes of header in a 40-byte packet
  const SynCase cases[] = {
      {"SYN", tcp(kSyn), true},
      {"SYN with IP options", tcp(kSyn, 6), true},
      {"SYN-ACK", tcp(kSyn | kAck), false},
      {"ACK", tcp(kAck), false},
      {"not TCP", udp, false},
      {"total length past the packet", tcp(kSyn, 5, 5, 1), false},
      {"total length shorter than the headers", tcp(kSyn, 5, 5, -1), false},
      {"header length past the packet", long_header, false},
      {"header length below 20", tcp(kSyn, 4), false},
      {"data offset below 20", tcp(kSyn, 5, 4), false},
      {"data offset past the segment", tcp(kSyn, 5, 6), false},
      {"19 bytes", std::vector<std::uint8_t>(19, 0x45), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = syn_key(c.bytes);
    EXPECT_EQ(key.has_value(), c.syn);
    if (key) {
      EXPECT_EQ(*key, (MapKey{kMesh, 8080}));
    }
  }
}

struct Admission_ : ::testing::Test {
  void SetUp() override { QF_REQUIRE_ROOT(); }
  NetNs ns{"qfmadm"};
};

TEST_F(Admission_, SynsHeldDuringAProbeGetAListenerEachInOrderAndOneLanHandshakeServesTheFirst) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    StackRig rig;
    for (std::uint16_t p : {40001, 40002, 40003}) rig.syn(p, 8080);
    rig.cycle();
    EXPECT_EQ(rig.stack->admission().held_syns.size() + rig.stack->admission().pools.size(), 1u);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.to(0, kSyn | kAck).size() == 3; }));
    auto answers = rig.to(0, kSyn | kAck);
    EXPECT_EQ(answers[0].dport, 40001);
    EXPECT_EQ(answers[1].dport, 40002);
    EXPECT_EQ(answers[2].dport, 40003);
    EXPECT_TRUE(rig.cycle_until([&] { return lan.accepted() == 3; }));
    EXPECT_EQ(rig.stats().accepted.load(), 3u);
    EXPECT_EQ(rig.stats().failed.load(), 0u);
    // The probe's connection was the first relay's LAN leg.
    EXPECT_TRUE(rig.stack->admission().spare_upstreams.empty());
  });
}

TEST_F(Admission_, OneConnectionCostsOneLanHandshake) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    StackRig rig;
    rig.connect(40001, 8080);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->relays().size() == 1 && lan.accepted() == 1; }));
    for (int i = 0; i < 20; ++i) {
      rig.cycle();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(lan.accepted(), 1);
  });
}

TEST_F(Admission_, AFailedProbeResetsAndCachesTheKeyForTenSeconds) {
  run_in(ns, [&] {
    qf::test::LogLines log;
    StackRig rig;
    const std::uint16_t port = closed_port();
    rig.syn(40001, port);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.got(40001, kRst); }));
    EXPECT_EQ(rig.stats().failed.load(), 1u);
    EXPECT_EQ(log.count("映射 100.64.5.10:9 上游探测失败 → 负缓存 10s"), 1u);
    const auto failed_at = rig.now;
    // Within ten seconds: reset at once, no probe.
    rig.now = failed_at + 9999ms;
    rig.syn(40002, port);
    rig.cycle();
    EXPECT_TRUE(rig.got(40002, kRst));
    EXPECT_TRUE(rig.stack->admission().probes.empty());
    EXPECT_TRUE(rig.stack->admission().held_syns.empty());
    EXPECT_EQ(log.count("映射 100.64.5.10:9 命中负缓存 → 回 RST"), 1u);
    // Ten seconds on, a new probe (which fails again).
    rig.now = failed_at + 10s;
    rig.syn(40003, port);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.got(40003, kRst); }));
    EXPECT_EQ(rig.stats().failed.load(), 2u);
  });
}

TEST_F(Admission_, ASilentTargetFailsAtTheFirstCheckAfterThreeSeconds) {
  run_in(ns, [&] {
    // A listener that never accepts, its queue filled: further SYNs are dropped.
    LanServer lan(nullptr, kLan, 8081, nullptr, 0, false);
    ASSERT_TRUE(lan.ok());
    auto fillers = fill_queue(8081);
    StackRig rig;
    const auto start = rig.now;
    rig.syn(40001, 8081);
    for (int i = 0; i < 10; ++i) rig.cycle();
    ASSERT_EQ(rig.stack->admission().probes.size(), 1u);
    rig.now = start + 3s;
    rig.cycle();
    EXPECT_EQ(rig.stack->admission().probes.size(), 1u);
    EXPECT_FALSE(rig.got(40001, kRst));
    rig.now = start + 3s + 1ms;
    rig.cycle();
    EXPECT_TRUE(rig.stack->admission().probes.empty());
    EXPECT_TRUE(rig.got(40001, kRst));
    EXPECT_EQ(rig.stats().failed.load(), 1u);
    for (int fd : fillers) ::close(fd);
  });
}

TEST_F(Admission_, HeldSynsAreBoundedAndAdmittedIsEmptiedEveryCycle) {
  run_in(ns, [&] {
    // Every 127.0.0.x:8081 leads to one listener whose queue is full.
    LanServer lan(nullptr, 0, 8081, nullptr, 0, false);
    auto fillers = fill_queue(8081);
    StackRig rig;
    // 130 SYNs for one silent key, then 10 keys of 128 (1280 more): the key
    // keeps 128, all keys together 1024.
    for (int i = 0; i < 130; ++i) rig.syn(static_cast<std::uint16_t>(30000 + i), 8081);
    rig.cycle();
    const auto& held = rig.stack->admission().held_syns;
    ASSERT_EQ(held.count(MapKey{kMesh, 8081}), 1u);
    EXPECT_EQ(held.at(MapKey{kMesh, 8081}).size(), 128u);
    for (std::uint32_t round = 1; round <= 10; ++round) {
      for (int i = 0; i < 128; ++i) rig.syn(static_cast<std::uint16_t>(30000 + i), 8081, 1000, kMesh + round);
      rig.cycle();
      std::size_t admitted = 99;
      rig.shared->admitted.with([&](std::deque<Packet>& q) { admitted = q.size(); });
      EXPECT_EQ(admitted, 0u);
    }
    EXPECT_EQ(rig.stack->admission().probes.size(), 11u);
    std::size_t total = 0;
    for (const auto& [key, list] : held) total += list.size();
    EXPECT_EQ(total, 1024u);
    for (int fd : fillers) ::close(fd);
  });
}

TEST_F(Admission_, SynAckAndOtherSegmentsPassStraightToTheInterface) {
  run_in(ns, [&] {
    StackRig rig;
    rig.deliver(rig.from_peer(40001, 8080, kSyn | kAck, 5000, 1));
    rig.deliver(rig.from_peer(40002, 8080, kAck, 5000, 1));
    rig.cycle();
    EXPECT_TRUE(rig.got(40001, kRst));
    EXPECT_TRUE(rig.got(40002, kRst));
    EXPECT_TRUE(rig.stack->admission().probes.empty());
    EXPECT_TRUE(rig.stack->admission().held_syns.empty());
  });
}

TEST_F(Admission_, AKeyWhoseRuleWentAwayBeforeTheProbeIsResetWithoutCaching) {
  run_in(ns, [&] {
    StackRig rig;
    rig.syn(40001, 8080);
    map_rules_replace(*rig.hook, {});
    rig.cycle();
    EXPECT_TRUE(rig.got(40001, kRst));
    EXPECT_TRUE(rig.stack->admission().negative_cache.empty());
    EXPECT_EQ(rig.stats().failed.load(), 0u);
  });
}

TEST_F(Admission_, PoolsExpireThirtySecondsAfterTheLastSyn) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    StackRig rig;
    const auto t0 = rig.now;
    rig.syn(40001, 8080);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.got(40001, kSyn | kAck); }));
    // The pool (its one listener now a relay) was last used at t0.
    rig.now = t0 + 30s;
    rig.cycle();
    EXPECT_EQ(rig.stack->admission().pools.size(), 1u);
    rig.now = t0 + 30s + 1ms;
    rig.cycle();
    EXPECT_TRUE(rig.stack->admission().pools.empty());
    EXPECT_TRUE(rig.stack->admission().spare_upstreams.empty());
  });
}

}  // namespace
}  // namespace qf::client::test
