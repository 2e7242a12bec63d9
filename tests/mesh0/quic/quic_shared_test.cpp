/*
 * Exercises QuicShared, the state shared by senders, receivers and per-peer legs keyed by address.
 * quic_send looks up the peer's leg and either hands the packet over or returns false after
 * bumping exactly one fallback counter. Legs are inserted and removed by address, and a removal
 * naming an outdated leg leaves its replacement alone. Inbound packets pass through a bounded
 * queue drained by quic_recv. quic_status renders the counters and per-leg stats.
 */
#include "mesh0/quic/quic_shared.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace qf::mesh0 {
namespace {

const SockAddr kPeer = SockAddr::v4({10, 0, 0, 2}, 51820);
const SockAddr kOther = SockAddr::v4({10, 0, 0, 3}, 51820);

// Counts wake calls so a test can confirm that a send woke the engine.
struct CountingWaker : QuicWaker {
  int wakes = 0;
  void wake() override { ++wakes; }
};

// Fills the vector with consecutive values from seed, wrapping at 256; for example, bytes(3, 7) is
// {7, 8, 9}. Payloads can then be compared by content.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

class QuicSharedTest : public ::testing::Test {
 protected:
  // Each leg gets a fresh connection id and shares waker_. Only Reliable-mode legs get streams,
  // one FrameQueue per slot. Inserting under a key that already holds a leg makes the new leg the
  // live one.
  std::shared_ptr<QuicLeg> add_leg(QuicShared& s, const SockAddr& key, std::uint64_t max_datagram = 1200) {
    auto leg = std::make_shared<QuicLeg>();
    leg->connection = std::make_shared<QuicConnLink>(next_id_++, waker_);
    leg->max_datagram = max_datagram;
    if (s.mode == QuicMode::Reliable) {
      FrameQueues q;
      for (auto& f : q) f = std::make_shared<FrameQueue>();
      leg->streams = q;
    }
    quic_leg_insert(s, key, leg);
    return leg;
  }
  std::shared_ptr<CountingWaker> waker_ = std::make_shared<CountingWaker>();
  std::uint64_t next_id_ = 1;
};

// With no leg for the peer, only fallback_no_leg rises; tx and the other fallbacks stay zero.
TEST_F(QuicSharedTest, NoLegFallsBackAndCountsOnlyThat) {
  QuicShared s(QuicMode::Fast);
  EXPECT_FALSE(quic_send(s, kPeer, bytes(100), 0));
  EXPECT_EQ(s.fallback_no_leg.load(), 1u);
  EXPECT_EQ(s.tx_pkts.load() + s.fallback_oversize.load() + s.fallback_full.load(), 0u);
}

// In Fast mode a payload of exactly max_datagram goes out as one datagram. At 1201 bytes it falls
// back as oversize, and the per-leg counters include only the one sent packet.
TEST_F(QuicSharedTest, FastModeSendsUpToMaxDatagram) {
  QuicShared s(QuicMode::Fast);
  auto leg = add_leg(s, kPeer, 1200);
  EXPECT_TRUE(quic_send(s, kPeer, bytes(1200), 0));
  EXPECT_FALSE(quic_send(s, kPeer, bytes(1201), 0));
  EXPECT_EQ(s.fallback_oversize.load(), 1u);
  EXPECT_EQ(s.tx_pkts.load(), 1u);
  EXPECT_EQ(leg->tx_pkts.load(), 1u);
  EXPECT_EQ(leg->tx_bytes.load(), 1200u);
  auto d = leg->connection->take_datagram();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, bytes(1200));
  EXPECT_GE(waker_->wakes, 1);
}

// The first send fails on the closed connection and removes the leg, counting it lost. The second
// send then finds no leg at all.
TEST_F(QuicSharedTest, FastModeBrokenConnectionRemovesLeg) {
  QuicShared s(QuicMode::Fast);
  auto leg = add_leg(s, kPeer);
  leg->connection->mark_closed();
  EXPECT_FALSE(quic_send(s, kPeer, bytes(10), 0));
  EXPECT_EQ(s.legs_lost.load(), 1u);
  EXPECT_FALSE(quic_send(s, kPeer, bytes(10), 0));
  EXPECT_EQ(s.fallback_no_leg.load(), 1u);
}

// Flow 13 maps to stream 13 % 8 = 5. The frame is a 2-byte big-endian length followed by the
// payload: 4096 = 0x1000 gives 0x10 0x00 and 4098 bytes in total. tx_bytes counts the payload
// without the prefix, and 4097 bytes is over the limit.
TEST_F(QuicSharedTest, ReliableFramesGoToFlowStream) {
  QuicShared s(QuicMode::Reliable);
  auto leg = add_leg(s, kPeer);
  const auto pkt = bytes(4096);
  EXPECT_TRUE(quic_send(s, kPeer, pkt, 13));
  auto frame = (*leg->streams)[5]->pop();
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 4098u);
  EXPECT_EQ((*frame)[0], 0x10);
  EXPECT_EQ((*frame)[1], 0x00);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), frame->begin() + 2));
  EXPECT_FALSE(quic_send(s, kPeer, bytes(4097), 13));
  EXPECT_EQ(s.fallback_oversize.load(), 1u);
  EXPECT_EQ(leg->tx_bytes.load(), 4096u);
}

TEST_F(QuicSharedTest, ReliableFullStreamFallsBackOtherStreamsGo) {
  QuicShared s(QuicMode::Reliable);
  add_leg(s, kPeer);
  // Flows 2 and 10 share stream 2, so once that stream is full both fall back. Flow 3 uses another
  // stream and still goes through.
  for (std::size_t i = 0; i < kQuicFramesPerStream; ++i) ASSERT_TRUE(quic_send(s, kPeer, bytes(10), 2));
  EXPECT_FALSE(quic_send(s, kPeer, bytes(10), 2));
  EXPECT_FALSE(quic_send(s, kPeer, bytes(10), 10));  // 10 % 8 == 2
  EXPECT_EQ(s.fallback_full.load(), 2u);
  EXPECT_TRUE(quic_send(s, kPeer, bytes(10), 3));
}

TEST_F(QuicSharedTest, ReliableClosedStreamRemovesLegThenNoLeg) {
  QuicShared s(QuicMode::Reliable);
  auto leg = add_leg(s, kPeer);
  (*leg->streams)[0]->close();
  EXPECT_FALSE(quic_send(s, kPeer, bytes(10), 0));
  EXPECT_EQ(s.legs_lost.load(), 1u);
  EXPECT_FALSE(quic_send(s, kPeer, bytes(10), 1));
  EXPECT_EQ(s.fallback_no_leg.load(), 1u);
}

// A connection that ended must not take down the newer leg that replaced it.
TEST_F(QuicSharedTest, RemovingAStaleLegKeepsTheNewOne) {
  QuicShared s(QuicMode::Fast);
  auto old_leg = add_leg(s, kPeer);
  auto new_leg = add_leg(s, kPeer);
  EXPECT_EQ(s.legs_established.load(), 2u);
  // Passing the old leg's pointer removes nothing, because the map already holds the new leg.
  // legs_established counted both inserts.
  quic_leg_remove(s, kPeer, old_leg.get());
  EXPECT_TRUE(quic_has_leg(s, kPeer));
  EXPECT_EQ(s.legs_lost.load(), 0u);
  old_leg->connection->mark_closed();  // a send through the old leg is impossible now: the map holds the new one
  EXPECT_TRUE(quic_send(s, kPeer, bytes(10), 0));
  quic_leg_remove(s, kPeer, new_leg.get());
  EXPECT_FALSE(quic_has_leg(s, kPeer));
  EXPECT_EQ(s.legs_lost.load(), 1u);
  // Removing by address alone where no leg exists leaves legs_lost unchanged.
  quic_leg_remove(s, kOther);  // nothing there: nothing counted
  EXPECT_EQ(s.legs_lost.load(), 1u);
}

TEST_F(QuicSharedTest, InboundQueueBoundAndEngineBuffer) {
  QuicShared s(QuicMode::Fast);
  // The queue holds kQuicRxQueueMax packets. One more push is dropped and counted, and rx_pkts
  // counts only the accepted ones.
  for (std::size_t i = 0; i < kQuicRxQueueMax; ++i) quic_rx_push(s, bytes(1), kPeer);
  quic_rx_push(s, bytes(1), kPeer);
  EXPECT_EQ(s.rx_dropped_full.load(), 1u);
  EXPECT_EQ(s.rx_pkts.load(), kQuicRxQueueMax);
  s.rx_queue.clear();
  quic_rx_push(s, bytes(1600), kPeer);
  quic_rx_push(s, bytes(20, 7), kOther);
  std::vector<std::uint8_t> buf(1500);
  // The 1600-byte packet does not fit the 1500-byte buffer. The call returns nothing, still
  // consumes the packet and counts it as dropped, and the next call returns the following packet's
  // length and source.
  EXPECT_FALSE(quic_recv(s, buf).has_value());
  EXPECT_EQ(s.rx_dropped_full.load(), 2u);
  auto got = quic_recv(s, buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 20u);
  EXPECT_EQ(got->second, kOther);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 20, bytes(20, 7).begin()));
  EXPECT_FALSE(quic_recv(s, buf).has_value());
}

TEST_F(QuicSharedTest, StatusObjectKeysAndValues) {
  QuicShared s(QuicMode::Reliable);
  EXPECT_EQ(quic_status(s).dump(),
            "{\"fallback_full\":0,\"fallback_no_leg\":0,\"fallback_oversize\":0,\"fp_rejected\":0,\"legs\":[],"
            "\"legs_established\":0,\"legs_lost\":0,\"mode\":\"reliable\",\"rx_dropped_full\":0,\"rx_pkts\":0,"
            "\"tx_pkts\":0}");
  auto leg = add_leg(s, SockAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7000), 1162);
  // An RTT of 12,999,999 ns is reported as rtt_ms 12, so the value is truncated rather than
  // rounded. The IPv6 peer is shown bracketed in compressed form.
  leg->connection->set_rtt_ns(12'999'999);
  ASSERT_TRUE(
      quic_send(s, SockAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7000), bytes(50), 0));
  EXPECT_EQ(quic_status(s)["legs"].dump(),
            "[{\"max_datagram\":1162,\"peer\":\"[2001:db8::1]:7000\",\"rtt_ms\":12,\"tx_bytes\":50,\"tx_pkts\":1}]");
}

TEST(QuicFingerprints, AcceptedSetAndPerPeerBinding) {
  QuicShared s(QuicMode::Fast);
  Fingerprint a{}, b{};
  a[0] = 1;
  b[0] = 2;
  // A failed acceptance check bumps fp_rejected. quic_fp_announced_by checks only that peer's
  // announced list and counts nothing.
  EXPECT_FALSE(quic_fp_accepted(s, a));
  EXPECT_EQ(s.fp_rejected.load(), 1u);
  s.accepted_fps.push_back(a);
  s.announced[kPeer].fingerprints.push_back(a);
  EXPECT_TRUE(quic_fp_accepted(s, a));
  EXPECT_TRUE(quic_fp_announced_by(s, kPeer, a));
  EXPECT_FALSE(quic_fp_announced_by(s, kOther, a));
  EXPECT_FALSE(quic_fp_announced_by(s, kPeer, b));
  EXPECT_EQ(s.fp_rejected.load(), 1u);
}

}  // namespace
}  // namespace qf::mesh0
