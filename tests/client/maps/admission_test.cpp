// Admission with crafted SYNs and a clock the test moves; LAN hosts are
// kernel sockets on the loopback of a test namespace.

#include "tests/client/maps/lan_server.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/client/maps/stack_rig.hpp"

#include <gtest/gtest.h>
#include <poll.h>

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
  // The first is queued once its handshake is done (a minute at most: a
  // hang guard).
  pollfd first{fds[0], POLLOUT, 0};
  ::poll(&first, 1, 60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fds;
}

// A port on which nothing listens in the caller's namespace.
std::uint16_t closed_port() { return 9; }

struct SynCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  SynClass kind;
};

// One IPv4 packet with a TCP header from 10.0.0.2:40000 to 100.64.5.10:8080,
// its checksums right.
std::vector<std::uint8_t> tcp(std::uint8_t flags, std::uint8_t ihl = 5, std::uint8_t doff = 5, int len_delta = 0) {
  std::vector<std::uint8_t> p(std::size_t{ihl} * 4 + 20, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  std::size_t total = static_cast<std::size_t>(static_cast<int>(p.size()) + len_delta);
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 6;
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 2;
  p[16] = 100, p[17] = 64, p[18] = 5, p[19] = 10;
  std::size_t t = std::size_t{ihl} * 4;
  p[t] = 0x9C, p[t + 1] = 0x40;      // port 40000
  p[t + 2] = 0x1F, p[t + 3] = 0x90;  // port 8080
  p[t + 12] = static_cast<std::uint8_t>(doff << 4);
  p[t + 13] = flags;
  p[t + 14] = 0xFF, p[t + 15] = 0xFF;
  auto ip_sum = ~tcpip::checksum_fold(tcpip::checksum_add(0, std::span(p).first(t)));
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8), p[11] = static_cast<std::uint8_t>(ip_sum);
  if (total < t || total > p.size()) return p;
  std::vector<std::uint8_t> pseudo{10, 0, 0, 2, 100, 64, 5, 10, 0, 6, 0, static_cast<std::uint8_t>(total - t)};
  auto tcp_sum =
      ~tcpip::checksum_fold(tcpip::checksum_add(tcpip::checksum_add(0, pseudo), std::span(p).subspan(t, total - t)));
  p[t + 16] = static_cast<std::uint8_t>(tcp_sum >> 8), p[t + 17] = static_cast<std::uint8_t>(tcp_sum);
  return p;
}

// `p` with one byte changed and nothing else mended.
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> p, std::size_t at) {
  p[at] ^= 0x5A;
  return p;
}

// A SYN whose fields are changed after its checksums were written: the
// checksums are set right again.
std::vector<std::uint8_t> resummed(std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
  auto p = tcp(kSyn);
  for (auto [at, value] : changes) p[at] = value;
  p[10] = p[11] = p[36] = p[37] = 0;
  auto ip_sum = ~tcpip::checksum_fold(tcpip::checksum_add(0, std::span(p).first(20)));
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8), p[11] = static_cast<std::uint8_t>(ip_sum);
  std::vector<std::uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, 0, 20});
  auto tcp_sum = ~tcpip::checksum_fold(tcpip::checksum_add(tcpip::checksum_add(0, pseudo), std::span(p).subspan(20)));
  p[36] = static_cast<std::uint8_t>(tcp_sum >> 8), p[37] = static_cast<std::uint8_t>(tcp_sum);
  return p;
}

// An interface as the stack thread makes it: 10.99.0.1/24, any-IP, the
// default route via its own address.
tcpip::Interface stack_interface() {
  tcpip::Interface iface({kAdapter, 24, {}});
  iface.set_any_ip(true);
  EXPECT_TRUE(iface.add_default_route(kAdapter));
  return iface;
}

TEST(SynClassifier, OnlyOpeningSynsTheInterfaceTakesAreHeld) {
  constexpr auto kOpening = SynClass::kOpening, kOther = SynClass::kOther, kCorrupt = SynClass::kCorrupt;
  const auto iface = stack_interface();
  auto udp = tcp(kSyn);
  udp[9] = 17;
  auto long_header = tcp(kSyn);
  long_header[0] = 0x4F;  // 60 bytes of header in a 40-byte packet
  const SynCase cases[] = {
      {"SYN", tcp(kSyn), kOpening},
      {"SYN with IP options", tcp(kSyn, 6), kOpening},
      {"SYN-ACK", tcp(kSyn | kAck), kOther},
      {"ACK", tcp(kAck), kOther},
      {"not TCP", udp, kOther},
      {"total length past the packet", tcp(kSyn, 5, 5, 1), kOther},
      {"total length shorter than the headers", tcp(kSyn, 5, 5, -1), kOther},
      {"header length past the packet", long_header, kOther},
      {"header length below 20", tcp(kSyn, 4), kOther},
      {"data offset below 20", tcp(kSyn, 5, 4), kOther},
      {"data offset past the segment", tcp(kSyn, 5, 6), kOther},
      {"19 bytes", std::vector<std::uint8_t>(19, 0x45), kOther},
      {"IPv4 header checksum wrong", flipped(tcp(kSyn), 10), kCorrupt},
      {"an address changed after the checksums", flipped(tcp(kSyn), 16), kCorrupt},
      {"TCP checksum wrong", flipped(tcp(kSyn), 36), kCorrupt},
      {"a sequence number changed after the checksums", flipped(tcp(kSyn), 24), kCorrupt},
      {"a fragment", resummed({{6, 0x20}}), kCorrupt},
      {"source 0.0.0.0", resummed({{12, 0}, {15, 0}}), kCorrupt},
      {"multicast source", resummed({{12, 224}}), kCorrupt},
      {"loopback source", resummed({{12, 127}}), kCorrupt},
      {"source port 0", resummed({{20, 0}, {21, 0}}), kCorrupt},
      {"destination port 0", resummed({{22, 0}, {23, 0}}), kCorrupt},
      {"checksums set right again", resummed({{24, 0x77}}), kOpening},
      {"SYN with RST", tcp(kSyn | kRst), kCorrupt},
      {"to the adapter's subnet broadcast 10.99.0.255", resummed({{16, 10}, {17, 99}, {18, 0}, {19, 255}}), kCorrupt},
      {"to 255.255.255.255", resummed({{16, 255}, {17, 255}, {18, 255}, {19, 255}}), kCorrupt},
      {"to a multicast address", resummed({{16, 224}}), kCorrupt},
      {"to 0.0.0.0", resummed({{16, 0}, {17, 0}, {18, 0}, {19, 0}}), kCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify_syn(c.bytes, iface);
    EXPECT_EQ(got.kind, c.kind);
    if (got.kind == kOpening) {
      EXPECT_EQ(got.syn.key, (MapKey{kMesh, 8080}));
      EXPECT_EQ(got.syn.src, kPeer);
      EXPECT_EQ(got.syn.sport, 40000);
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
    // 130 SYNs for one silent key, then 10 keys of 128 (1280 more), each
    // SYN from a source of its own (no source reaches its own bound): the key
    // keeps 128, all keys together 1024.
    auto source = [](int i) { return kPeer + static_cast<std::uint32_t>(i); };
    for (int i = 0; i < 130; ++i) rig.syn(static_cast<std::uint16_t>(30000 + i), 8081, 1000, kMesh, source(i));
    rig.cycle();
    const auto& held = rig.stack->admission().held_syns;
    ASSERT_EQ(held.count(MapKey{kMesh, 8081}), 1u);
    EXPECT_EQ(held.at(MapKey{kMesh, 8081}).size(), 128u);
    for (std::uint32_t round = 1; round <= 10; ++round) {
      for (int i = 0; i < 128; ++i)
        rig.syn(static_cast<std::uint16_t>(30000 + i), 8081, 1000, kMesh + round,
                source(static_cast<int>(round) * 128 + i));
      rig.cycle();
      std::size_t admitted = 99;
      rig.shared->admitted.with([&](std::deque<Packet>& q) { admitted = q.size(); });
      EXPECT_EQ(admitted, 0u);
    }
    // Rounds 1 to 7 fill the 1024; a key none of whose SYNs is held starts
    // no probe (nothing would wait for it).
    EXPECT_EQ(rig.stack->admission().probes.size(), 8u);
    EXPECT_EQ(rig.stats().syn_limited.load(), 2u + 3 * 128);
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

// Listening sockets in all pools: made for a SYN and not taken by one.
std::size_t idle_listeners(const StackRig& rig) {
  std::size_t n = 0;
  for (const auto& [key, pool] : rig.stack->admission().pools)
    for (const auto& ps : pool.sockets)
      if (rig.stack->sockets().get(ps.handle)->state() == TcpState::kListen) ++n;
  return n;
}

TEST_F(Admission_, CorruptSynsTakeNoListenerAndLockNoOtherMappingOut) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    LanServer other(nullptr, kLan, 8082, read_to_end);
    StackRig rig;
    // As many SYNs as the stack pools listeners, each from a source of its
    // own, every one with a checksum wrong (TCP or IPv4 header).
    for (std::uint32_t i = 0; i < 128; ++i) {
      auto p = tcpip::test::make_packet(
          rig.syn_segment(static_cast<std::uint16_t>(30000 + i), 8080, 1000, kMesh, kPeer + i));
      p[i % 2 ? 36 : 10] ^= 0x01;
      rig.hook->local_stack_deliver(p);
    }
    for (int i = 0; i < 20; ++i) {
      rig.cycle();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(rig.stack->admission().pooled(), 0u);
    EXPECT_EQ(lan.accepted(), 0) << "no LAN probe for a corrupt SYN";
    // Another mapping still gets its probe and listener.
    rig.syn(40001, 8082);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.got(40001, kSyn | kAck) || rig.got(40001, kRst); }));
    EXPECT_TRUE(rig.got(40001, kSyn | kAck));
    EXPECT_EQ(rig.stats().failed.load(), 0u);
    EXPECT_EQ(rig.stats().syn_corrupt.load(), 128u);
  });
}

TEST_F(Admission_, ASynToTheAdaptersBroadcastAddressIsDroppedWithoutAProbe) {
  run_in(ns, [&] {
    // Every 127.0.0.x:8080 answers: a probe would connect.
    LanServer lan(nullptr, 0, 8080, read_to_end);
    ASSERT_TRUE(lan.ok());
    // A rule covering the adapter's subnet, its broadcast address among them.
    StackRig rig({kLoopRule, MapRule{6, 0x0A630000, 0x7F000000, 24}});
    rig.syn(40001, 8080, 1000, kAdapter | 0xFF);
    for (int i = 0; i < 20; ++i) {
      rig.cycle();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(lan.accepted(), 0) << "no LAN probe for an address the interface never takes";
    EXPECT_TRUE(rig.stack->admission().held_syns.empty());
    EXPECT_TRUE(rig.stack->admission().probes.empty());
    EXPECT_TRUE(rig.stack->admission().pools.empty());
    EXPECT_EQ(rig.stats().syn_corrupt.load(), 1u);
    EXPECT_TRUE(rig.sent.empty());
    // The rule's other addresses are taken.
    rig.syn(40002, 8080, 1000, kAdapter + 6);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.got(40002, kSyn | kAck) || rig.got(40002, kRst); }));
    EXPECT_TRUE(rig.got(40002, kSyn | kAck));
  });
}

TEST_F(Admission_, ARetransmittedSynTakesNoSecondListener) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    StackRig rig;
    // Held: three copies of one SYN are one connection.
    for (int i = 0; i < 3; ++i) rig.syn(40001, 8080, 1000);
    // The LAN server counts its accept on a thread of its own.
    ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->relays().size() == 1 && lan.accepted() >= 1; }));
    for (int i = 0; i < 3; ++i) rig.cycle();
    EXPECT_EQ(idle_listeners(rig), 0u);
    // Pooled: the SYN again (its SYN-ACK was lost) goes to its connection.
    rig.syn(40001, 8080, 1000);
    rig.cycle();
    rig.syn(40001, 8080, 1000);
    rig.syn(40001, 8080, 1000);
    rig.cycle();
    EXPECT_EQ(idle_listeners(rig), 0u);
    EXPECT_EQ(rig.stack->relays().size(), 1u);
    EXPECT_GE(rig.to(40001, kSyn | kAck).size(), 2u) << "the SYN-ACK is sent again";
    EXPECT_EQ(rig.stats().accepted.load(), 1u);
    EXPECT_EQ(lan.accepted(), 1);
  });
}

// Sockets of the stack in SYN-RECEIVED with `src` as their peer.
std::size_t half_open(const StackRig& rig, std::uint32_t src) {
  std::size_t n = 0;
  rig.stack->sockets().for_each([&](const tcpip::TcpSocket& s) {
    if (s.state() == TcpState::kSynReceived && s.remote().addr == src) ++n;
  });
  return n;
}

TEST_F(Admission_, OneSourceOpensAtMostAQuarterOfTheStackAndAnotherStillGetsIn) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    LanServer silent(nullptr, kLan, 8081, nullptr, 0, false);
    auto fillers = fill_queue(8081);
    StackRig rig;
    constexpr std::uint32_t kFlooder = kPeer + 100;
    constexpr std::uint32_t kHolder = kPeer + 200;
    // An open target: bare SYNs that never complete their handshake.
    for (int i = 0; i < 128; ++i) rig.syn(static_cast<std::uint16_t>(30000 + i), 8080, 1000, kMesh, kFlooder);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->relays().size() >= 32; }));
    for (int i = 0; i < 128; ++i) rig.syn(static_cast<std::uint16_t>(31000 + i), 8080, 1000, kMesh, kFlooder);
    for (int i = 0; i < 5; ++i) rig.cycle();
    EXPECT_EQ(rig.stack->relays().size(), 32u);
    EXPECT_EQ(half_open(rig, kFlooder), 32u);
    EXPECT_EQ(idle_listeners(rig), 0u);
    // A silent target: SYNs held while its probe waits.
    for (int i = 0; i < 128; ++i) rig.syn(static_cast<std::uint16_t>(30000 + i), 8081, 1000, kMesh, kHolder);
    rig.cycle();
    ASSERT_EQ(rig.stack->admission().held_syns.count(MapKey{kMesh, 8081}), 1u);
    EXPECT_EQ(rig.stack->admission().held_syns.at(MapKey{kMesh, 8081}).size(), 32u);
    // Another source gets in to both.
    rig.syn(40001, 8080);
    rig.syn(40002, 8081);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.got(40001, kSyn | kAck) || rig.got(40001, kRst); }));
    EXPECT_TRUE(rig.got(40001, kSyn | kAck));
    EXPECT_EQ(rig.stack->relays().size(), 33u);
    EXPECT_EQ(rig.stack->admission().held_syns.at(MapKey{kMesh, 8081}).size(), 33u);
    EXPECT_EQ(rig.stats().failed.load(), 0u);
    EXPECT_EQ(rig.stats().syn_limited.load(), 2u * 128 - 32 + 128 - 32);
    // Once the flooder's handshakes complete, its opening share is free
    // again; its 32 relays, though, are all it may hold, so the connection
    // is refused once its handshake has been answered.
    for (const auto& seg : rig.to(0, kSyn | kAck)) {
      if (seg.dport >= 30000 && seg.dport < 32000)
        rig.deliver(SegmentOut{kFlooder, kMesh, seg.dport, 8080, 1001, seg.seq + 1, kAck, 65535, std::nullopt});
    }
    rig.cycle();
    EXPECT_EQ(half_open(rig, kFlooder), 0u);
    rig.syn(32000, 8080, 1000, kMesh, kFlooder);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.got(32000, kSyn | kAck); }));
    EXPECT_TRUE(rig.got(32000, kRst));
    EXPECT_EQ(rig.stats().failed.load(), 1u);
    for (int fd : fillers) ::close(fd);
  });
}

TEST_F(Admission_, OneSourceHoldsAtMostAQuarterOfTheRelaysAndAnotherStillGetsIn) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    StackRig rig;
    constexpr std::uint32_t kHolder = kPeer + 100;
    // Connections completed one by one, so none of them is still opening.
    for (std::uint16_t i = 0; i < 40; ++i) rig.connect(static_cast<std::uint16_t>(30000 + i), 8080, 1000, kHolder);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.stats().accepted.load() + rig.stats().failed.load() == 40; }));
    EXPECT_EQ(rig.stack->relays().size(), 32u);
    EXPECT_EQ(rig.stats().accepted.load(), 32u);
    // The others were refused as a full stack refuses: a reset, counted.
    EXPECT_EQ(rig.stats().failed.load(), 8u);
    for (std::uint16_t i = 0; i < 40; ++i)
      EXPECT_EQ(rig.got(static_cast<std::uint16_t>(30000 + i), kRst), i >= 32) << i;
    // Another source gets in.
    rig.connect(40001, 8080);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->relays().size() == 33; }));
    EXPECT_FALSE(rig.got(40001, kRst));
    EXPECT_EQ(rig.stats().failed.load(), 8u);
    EXPECT_TRUE(rig.cycle_until([&] { return lan.accepted() == 33; }));
  });
}

TEST_F(Admission_, ASourceStartsAtMostSixteenLanProbesASecond) {
  run_in(ns, [&] {
    StackRig rig;
    // A scan of 200 closed ports, all at once; then again a second later.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 200; ++i) rig.syn(40000, static_cast<std::uint16_t>(20000 + round * 200 + i));
      ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->admission().probes.empty(); }));
      EXPECT_EQ(rig.stats().failed.load(), 16u * (round + 1));
      EXPECT_EQ(rig.stack->admission().negative_cache.size(), 16u * (round + 1));
      EXPECT_EQ(rig.stats().syn_limited.load(), 184u * (round + 1));
      rig.now += 1s;
    }
  });
}

TEST_F(Admission_, TheNegativeCacheIsBoundedAndItsOldestEntryGoesFirst) {
  run_in(ns, [&] {
    StackRig rig;
    // 65 sources scan 16 closed ports each, a millisecond apart: 1040 keys.
    auto key = [](std::uint32_t source, std::uint32_t i) {
      return MapKey{kMesh + source, static_cast<std::uint16_t>(20000 + i)};
    };
    for (std::uint32_t source = 0; source < 65; ++source) {
      for (std::uint32_t i = 0; i < 16; ++i) {
        auto k = key(source, i);
        rig.syn(40000, k.port, 1000, k.addr, kPeer + source);
      }
      ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->admission().probes.empty(); }));
      rig.now += 1ms;
    }
    const auto& cache = rig.stack->admission().negative_cache;
    EXPECT_EQ(rig.stats().failed.load(), 1040u);
    EXPECT_EQ(cache.size(), 1024u);
    for (std::uint32_t i = 0; i < 16; ++i) {
      EXPECT_FALSE(cache.contains(key(0, i))) << i;
      EXPECT_TRUE(cache.contains(key(1, i))) << i;
      EXPECT_TRUE(cache.contains(key(64, i))) << i;
    }
  });
}

}  // namespace
}  // namespace qf::client::test
