/*
 * Tests the path-MTU prober by driving it directly with made-up clock values. Each test resets a
 * PeerState to a ceiling, then polls pmtu_step to learn whether to send a probe and at what size.
 * It feeds results back through pmtu_ack_receive (an echoed probe payload) or pmtu_too_large (a
 * local send refusal). It then checks the bounds lo and hi, path_mtu, the RTT, the retry spacing
 * and the reprobe time. hi is an exclusive bound: one above the largest size still untried.
 */
#include "mesh0/engine/pmtu.hpp"

#include <gtest/gtest.h>

namespace qf::mesh0 {
namespace {

// Gives a peer whose probe state has just been reset under `ceiling`, so the first pmtu_step
// starts a fresh cycle.
PeerState peer_with_ceiling(std::uint32_t ceiling) {
  PeerState p;
  peer_pmtu_reset(p, ceiling);
  return p;
}

// Builds the payload a probe of `size` carries, with overhead equal to size, and uses it as the
// echoed ack so the acked size matches the probe.
std::vector<std::uint8_t> ack_of(std::uint32_t size) { return pmtu_probe_payload(size, size); }

TEST(Pmtu, FullSizePathConvergesAfterOneAck) {
  // With both flags off the tests expect a 1508 ceiling, and hi one above it so the ceiling itself
  // is the first size tried.
  PeerState p = peer_with_ceiling(pmtu_start(1380, false, false));
  EXPECT_EQ(p.pmtu.ceiling, 1508u);
  EXPECT_EQ(p.pmtu.hi, 1509u);
  auto s = pmtu_step(p, 1000);
  ASSERT_TRUE(s.send);
  EXPECT_EQ(s.size, 1508u);
  // The send time is stamped by hand, so the ack at 1030 gives an RTT sample of 1030 - 1000 = 30
  // ms.
  p.pmtu.probe_sent_ms = 1000;
  pmtu_ack_receive(p, ack_of(1508), 1030);
  EXPECT_EQ(p.pmtu.path_mtu, 1508u);
  EXPECT_EQ(pmtu_trusted(p), 1508u);
  EXPECT_FALSE(p.pmtu.probe);
  EXPECT_EQ(p.pmtu.rtt_ms, 30u);
  // The next cycle is due 600000 ms after the converging ack: 1030 + 600000 = 601030.
  EXPECT_EQ(p.pmtu.reprobe_at, 601030u);
  EXPECT_FALSE(pmtu_step(p, 601029).send);
  s = pmtu_step(p, 601030);  // next cycle starts from the ceiling again
  EXPECT_TRUE(s.send);
  EXPECT_EQ(s.size, 1508u);
  EXPECT_EQ(p.pmtu.path_mtu, 1508u);  // keeps the last result meanwhile
}

// A black hole at 1400: every larger probe vanishes, smaller ones come back.
TEST(Pmtu, BlackHoleBisectsWithThreeTriesTwoSecondsApart) {
  PeerState p = peer_with_ceiling(1508);
  std::uint64_t now = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sends;
  // Polls every 100 ms for at most 200 s, and only acks probes of 1400 or less, so larger sizes
  // behave as lost.
  for (; now < 200000 && !p.pmtu.path_mtu; now += 100) {
    auto s = pmtu_step(p, now);
    if (!s.send) continue;
    sends.push_back({now, s.size});
    if (s.size <= 1400) pmtu_ack_receive(p, ack_of(s.size), now + 10);
  }
  ASSERT_TRUE(p.pmtu.path_mtu);
  // The difference is unsigned: a path_mtu above 1400 would wrap to a huge value and fail, so this
  // checks 1396 to 1400.
  EXPECT_LE(1400 - *p.pmtu.path_mtu, 4u);
  EXPECT_TRUE(p.pmtu.cycle_acked);
  // First size: the ceiling, three times 2000 ms apart; then the midpoint.
  ASSERT_GE(sends.size(), 4u);
  EXPECT_EQ(sends[0], (std::pair<std::uint64_t, std::uint32_t>{0, 1508}));
  EXPECT_EQ(sends[1], (std::pair<std::uint64_t, std::uint32_t>{2000, 1508}));
  EXPECT_EQ(sends[2], (std::pair<std::uint64_t, std::uint32_t>{4000, 1508}));
  // After three unanswered tries at the ceiling, bisection probes 1280 + (1508 - 1280) / 2 = 1394.
  EXPECT_EQ(sends[3], (std::pair<std::uint64_t, std::uint32_t>{6000, 1280 + (1508 - 1280) / 2}));
}

TEST(Pmtu, NothingAcknowledgedEndsWithOneRescueProbeUntrusted) {
  PeerState p = peer_with_ceiling(1508);
  std::vector<std::uint32_t> sizes;
  std::uint64_t now = 0;
  // Nothing is ever acked; 400 s in 500 ms steps is long enough for the whole cycle to end.
  for (; now < 400000; now += 500)
    if (auto s = pmtu_step(p, now); s.send) sizes.push_back(s.size);
  ASSERT_TRUE(p.pmtu.path_mtu);
  EXPECT_EQ(*p.pmtu.path_mtu, 1280u);
  EXPECT_FALSE(p.pmtu.cycle_acked);
  EXPECT_FALSE(pmtu_trusted(p));
  EXPECT_EQ(sizes.back(), 1280u);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 1280u), 3);  // one rescue, three sends
  // Every size is tried exactly three times, so the number of sends is a multiple of three.
  EXPECT_EQ(sizes.size() % 3, 0u);
  EXPECT_FALSE(pmtu_step(p, now).send);  // idle until the next cycle
}

TEST(Pmtu, SmallCeilingGoesStraightToRescue) {
  // A ceiling at 1280 or just above skips bisection and goes directly to the 1280 rescue probe.
  for (std::uint32_t c : {1280u, 1283u}) {
    PeerState p = peer_with_ceiling(c);
    auto s = pmtu_step(p, 0);
    EXPECT_TRUE(s.send);
    EXPECT_EQ(s.size, 1280u) << c;
    EXPECT_TRUE(p.pmtu.fallback_tried);
  }
}

TEST(Pmtu, SocketRefusalLowersUpperBound) {
  PeerState p = peer_with_ceiling(1508);
  pmtu_step(p, 0);
  // A refusal of the in-flight 1508 probe clears the probe and makes 1508 the exclusive bound, so
  // the next step at the same time sends the 1394 midpoint.
  pmtu_too_large(p, 1508, 0);
  EXPECT_FALSE(p.pmtu.probe);
  EXPECT_EQ(p.pmtu.hi, 1508u);
  EXPECT_EQ(pmtu_step(p, 0).size, 1394u);
  // With lo forced to 1390, a refusal below lo leaves an empty range and the cycle settles on lo.
  p.pmtu.lo = 1390;
  pmtu_too_large(p, 1300, 10);  // below lo: hi = lo + 1, cycle ends without rescue
  EXPECT_EQ(p.pmtu.hi, 1391u);
  EXPECT_EQ(p.pmtu.path_mtu, 1390u);
  EXPECT_FALSE(p.pmtu.fallback_tried);
}

TEST(Pmtu, AcksOutsideRangeOnlyGiveRtt) {
  PeerState p = peer_with_ceiling(1508);
  p.pmtu.rtt_ms = 100;
  p.pmtu.probe_sent_ms = 1000;
  // An ack of 1600 lies above the ceiling and only yields the 20 ms RTT sample; 80 equals three
  // quarters of 100 plus a quarter of 20. The send time is then cleared.
  pmtu_ack_receive(p, ack_of(1600), 1020);
  EXPECT_EQ(p.pmtu.rtt_ms, 80u);
  EXPECT_EQ(p.pmtu.acks_total, 0u);
  EXPECT_EQ(p.pmtu.probe_sent_ms, 0u);
  // This in-range ack raises lo to 1300 and counts as the first ack.
  pmtu_ack_receive(p, ack_of(1300), 1100);  // no sample without a send time
  EXPECT_EQ(p.pmtu.rtt_ms, 80u);
  EXPECT_EQ(p.pmtu.lo, 1300u);
  // Three bytes are not an ack payload, so acks_total stays at the 1 left by the ack of 1300.
  std::uint8_t three[3] = {0, 0, 5};
  pmtu_ack_receive(p, three, 1200);
  EXPECT_EQ(p.pmtu.acks_total, 1u);
}

TEST(Pmtu, LateAckStillRaisesLowerBound) {
  PeerState p = peer_with_ceiling(1508);
  // Steps at 0, 2000 and 4000 send 1508; the step at 6000 gives it up and sends 1394.
  for (std::uint64_t t = 0; t <= 6000; t += 2000) pmtu_step(p, t);  // 1508 given up, 1394 in flight
  // The late ack for the abandoned 1508 still counts, so lo jumps to it and the cycle ends at
  // 1508.
  pmtu_ack_receive(p, ack_of(1508), 6001);
  EXPECT_EQ(p.pmtu.lo, 1508u);
  EXPECT_EQ(p.pmtu.path_mtu, 1508u);
}

TEST(Pmtu, Payloads) {
  // The payload is size minus overhead, but never less than 4 bytes; bytes 2 and 3 carry the size
  // big-endian: 0x05E4 is 1508.
  auto small = pmtu_probe_payload(50, 60);
  EXPECT_EQ(small.size(), 4u);
  EXPECT_EQ(small, (std::vector<std::uint8_t>{0, 0, 0, 50}));
  auto big = pmtu_probe_payload(1508, 79);
  EXPECT_EQ(big.size(), 1429u);
  EXPECT_EQ(big[2], 0x05);
  EXPECT_EQ(big[3], 0xE4);
  EXPECT_EQ(big[4], 0);
  std::uint8_t three[3] = {1, 2, 3};
  // Fewer than 4 bytes is not an ack; a valid ack yields just its 4-byte header.
  EXPECT_FALSE(pmtu_ack_payload(three));
  EXPECT_EQ(pmtu_ack_payload(big)->size(), 4u);
  EXPECT_EQ(path_overhead_for(false, false), 60u);
  EXPECT_EQ(path_overhead_for(true, true), 99u);
}

}  // namespace
}  // namespace qf::mesh0
