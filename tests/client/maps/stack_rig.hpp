#pragma once
// The stack thread's state driven cycle by cycle from a test: crafted
// packets from a mesh peer into `inbound`, what the stack sends read from
// `outbound`, a clock the test moves. LAN hosts are kernel sockets on the
// loopback of the test's namespace: rule 100.64.5.0/24 -> 127.0.0.0/24.

#include "client/maps/map_stack.hpp"
#include "tests/client/tcpip/stack_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qf::client::test {

using namespace std::chrono_literals;
using tcpip::kAck;
using tcpip::kFin;
using tcpip::kRst;
using tcpip::kSyn;
using tcpip::Segment;
using tcpip::SegmentOut;
using tcpip::TcpState;

inline constexpr std::uint32_t kMesh = 0x6440050A;     // 100.64.5.10
inline constexpr std::uint32_t kLan = 0x7F00000A;      // 127.0.0.10
inline constexpr std::uint32_t kPeer = 0x0A000002;     // 10.0.0.2, the mesh peer
inline constexpr std::uint32_t kAdapter = 0x0A630001;  // 10.99.0.1/24, the stack's interface
inline constexpr MapRule kLoopRule{5, 0x64400500, 0x7F000000, 24};

struct StackRig {
  explicit StackRig(std::vector<MapRule> rules = {kLoopRule}) {
    auto p = platform::Poller::create();
    EXPECT_TRUE(p) << (p ? "" : p.error());
    poller = std::move(*p);
    shared = std::make_shared<StackShared>();
    shared->waker = [q = poller] { q->wake(); };
    hook = std::make_shared<StackHook>(shared);
    auto st = StackThread::create(poller, shared, {kAdapter, 24, 1400});
    EXPECT_TRUE(st);
    stack = std::move(*st);
    map_rules_replace(*hook, std::move(rules));
  }

  SegmentOut from_peer(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, std::uint32_t seq,
                       std::uint32_t ack = 0, std::uint16_t window = 65535) const {
    return SegmentOut{kPeer, kMesh, sport, dport, seq, ack, flags, window, std::nullopt};
  }
  void deliver(const SegmentOut& s, std::span<const std::uint8_t> payload = {}) {
    hook->local_stack_deliver(tcpip::test::make_packet(s, payload));
  }
  SegmentOut syn_segment(std::uint16_t sport, std::uint16_t dport, std::uint32_t isn = 1000, std::uint32_t dst = kMesh,
                         std::uint32_t src = kPeer) const {
    auto s = from_peer(sport, dport, kSyn, isn);
    s.dst = dst;
    s.src = src;
    s.mss = 1360;
    return s;
  }
  void syn(std::uint16_t sport, std::uint16_t dport, std::uint32_t isn = 1000, std::uint32_t dst = kMesh,
           std::uint32_t src = kPeer) {
    deliver(syn_segment(sport, dport, isn, dst, src));
  }
  void cycle() {
    stack->cycle(now);
    drain();
  }
  // Cycles (the kernel works in real time between them) until `pred`.
  template <typename P>
  bool cycle_until(P pred, int max = 400) {
    for (int i = 0; i < max; ++i) {
      cycle();
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  void drain() {
    while (auto p = hook->local_stack_poll_outbound()) {
      packets.push_back(std::move(*p));
      auto parsed = tcpip::parse_packet(packets.back());
      EXPECT_EQ(parsed.drop, tcpip::Drop::kNone);
      sent.push_back(parsed.seg);
    }
  }
  // The segments sent to `peer_port` (0: any) with all of `flags`.
  std::vector<Segment> to(std::uint16_t peer_port, std::uint8_t flags = 0) const {
    std::vector<Segment> out;
    for (const auto& s : sent)
      if ((peer_port == 0 || s.dport == peer_port) && (s.flags & flags) == flags) out.push_back(s);
    return out;
  }
  bool got(std::uint16_t peer_port, std::uint8_t flags) const { return !to(peer_port, flags).empty(); }

  // SYN, wait for the SYN-ACK, ACK: the connection is established. Returns
  // our ISN + 1 (the next sequence number the peer expects).
  std::uint32_t connect(std::uint16_t sport, std::uint16_t dport, std::uint32_t isn = 1000, std::uint32_t src = kPeer) {
    syn(sport, dport, isn, kMesh, src);
    EXPECT_TRUE(cycle_until([&] { return got(sport, kSyn | kAck); })) << "no SYN-ACK for " << sport;
    auto sa = to(sport, kSyn | kAck);
    if (sa.empty()) return 0;
    auto ack = from_peer(sport, dport, kAck, isn + 1, sa[0].seq + 1);
    ack.src = src;
    deliver(ack);
    cycle();
    return sa[0].seq + 1;
  }
  const MapStats& stats() const { return *shared->stats; }

  std::shared_ptr<platform::Poller> poller;
  std::shared_ptr<StackShared> shared;
  std::shared_ptr<StackHook> hook;
  std::unique_ptr<StackThread> stack;
  mesh0::Instant now = mesh0::Instant{} + std::chrono::hours(1);
  std::deque<tcpip::Packet> packets;
  std::vector<Segment> sent;
};

}  // namespace qf::client::test
