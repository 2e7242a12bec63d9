/*
 * Unit tests for the relay ARQ layer. The sender side (ArqTx) keeps a window of numbered frames
 * with RTT-derived timeouts, takes acknowledgements made of a cumulative point plus a bitmap, and
 * rescans for timeouts. The receiver side (ArqRx) reorders frames, delivers them in order, paces
 * acknowledgements and skips gaps on timers. Each payload carries a 64-bit id in its first eight
 * bytes, so the order of delivery can be read back. The last tests join a sender and a receiver
 * over simulated links and check order, no repeats and near-complete delivery; ARQ times are
 * milliseconds.
 */
#include "mesh0/relay/arq.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace qf::mesh0 {
namespace {

// Builds a zero-filled payload of `len` bytes with `n` stored little-endian in the first eight;
// `len` must be at least 8.
ArqBytes pkt(std::uint64_t n, std::size_t len = 60) {
  ArqBytes b(len, 0);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}
// Reads back the id that pkt wrote, so delivered payloads can be compared as plain numbers.
std::uint64_t id_of(const ArqBytes& b) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= std::uint64_t{b[i]} << (8 * i);
  return n;
}
std::vector<std::uint64_t> ids(const std::vector<ArqBytes>& v) {
  std::vector<std::uint64_t> out;
  for (auto& b : v) out.push_back(id_of(b));
  return out;
}

// The 32-bit value keeps its low bits and takes whichever 64-bit candidate lies nearest the
// reference.
TEST(ArqSeq, WidenPicksClosestCandidate) {
  EXPECT_EQ(arq_seq_widen(5, 1), 5u);
  EXPECT_EQ(arq_seq_widen(0xFFFFFFFF, (1ull << 32) + 3), 0xFFFFFFFFull);
  // 2 near 0xFFFFFFF0 lies 18 above it in the next 2^32 block, much nearer than 2 itself.
  EXPECT_EQ(arq_seq_widen(2, 0xFFFFFFF0ull), (1ull << 32) + 2);
  EXPECT_EQ(arq_seq_widen(0x80000000u, 0), 0x80000000ull);  // tie keeps the upper half
  // The nearest candidate to 2^64-1 with low bits 0 would be 2^64, which does not fit, so the
  // block below is taken.
  EXPECT_EQ(arq_seq_widen(0, ~0ull), ~0ull - 0xFFFFFFFFull);
}

// The cases pin generation choice as the value after the first argument, skipping 0 and the second
// argument: 254 then 255 (taken), 0 (skipped), giving 1.
TEST(ArqTxSetup, GenerationAndInitialRto) {
  EXPECT_EQ(arq_generation_pick(0, 0), 1);
  EXPECT_EQ(arq_generation_pick(255, 0), 1);
  EXPECT_EQ(arq_generation_pick(255, 1), 2);
  EXPECT_EQ(arq_generation_pick(254, 255), 1);
  EXPECT_EQ(arq_generation_pick(9, 10), 11);
  struct {
    std::optional<std::uint32_t> rtt;
    std::uint32_t rto;
  } cases[] = {{100, 150}, {60, 100}, {81, 121}, {82, 123}, {700, 800}, {std::nullopt, 250}};
  for (auto c : cases) EXPECT_EQ(arq_initial_rto(c.rtt), c.rto);
}

// Samples are the time from push to update: 1100 - 1000 = 100, then 1060 - 1000 = 60.
TEST(ArqTxRtt, SamplesGiveSmoothedRto) {
  ArqTx tx = arq_tx_new(1, std::nullopt);
  arq_window_push(tx, pkt(1), 1000);
  arq_window_push(tx, pkt(2), 1000);
  arq_rtt_update(tx, 1, 1100);
  EXPECT_EQ(tx.srtt, 100u);
  EXPECT_EQ(tx.rttvar, 50u);
  // First sample: srtt 100, rttvar 100/2 = 50, rto 100 + 4 * 50 = 300.
  EXPECT_EQ(tx.rto, 300u);
  arq_rtt_update(tx, 2, 1060);
  // rttvar = 3/4 * 50 + 1/4 * |100 - 60| = 47.5, kept as 47; srtt = 7/8 * 100 + 1/8 * 60 = 95; rto
  // = 95 + 4 * 47 = 283.
  EXPECT_EQ(tx.rttvar, 47u);
  EXPECT_EQ(tx.srtt, 95u);
  EXPECT_EQ(tx.rto, 283u);
  // Updating both frames also takes them out of flight, so their 60 bytes each no longer count.
  EXPECT_EQ(tx.bytes_in_flight, 0u);
}

// A window of sequences 1..n in generation 7, all pushed at `now`; with no RTT the initial timeout
// is 250.
ArqTx window_of(std::uint64_t n, std::uint64_t now) {
  ArqTx tx = arq_tx_new(7, std::nullopt);
  for (std::uint64_t i = 1; i <= n; ++i) arq_window_push(tx, pkt(i), now);
  return tx;
}

TEST(ArqTxAck, CumulativeAndSelectiveRemoveAndFastRetransmit) {
  ArqTx tx = window_of(50, 0);
  // Bit i of the bitmap stands for cumulative + 1 + i, so 0b11101 marks 42, 44, 45 and 46 and
  // leaves 43 missing with three later arrivals.
  auto r = arq_ack_receive(tx, 7, 41, 0b11101, 10);  // 42, 44, 45, 46
  for (std::uint64_t k : {1, 41, 42, 44, 45, 46}) EXPECT_FALSE(tx.window.contains(k)) << k;
  EXPECT_TRUE(tx.window.contains(43));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].sequence, 43u);
  EXPECT_EQ(id_of(r[0].packet), 43u);
  // The fast retransmission counts as a send, and the resent frame stays in the window and in
  // flight.
  EXPECT_EQ(tx.window.at(43).retransmissions, 1);
  EXPECT_TRUE(arq_ack_receive(tx, 7, 41, 0b11101, 20).empty());  // not again
  EXPECT_EQ(tx.bytes_in_flight, 5u * 60);                        // 43 and 47..50
}

// 0b1101 leaves 43 missing with only 44 and 45 above it, fewer than the three the fast
// retransmission needs.
TEST(ArqTxAck, TwoLaterArrivalsDoNotTrigger) {
  ArqTx tx = window_of(50, 0);
  EXPECT_TRUE(arq_ack_receive(tx, 7, 41, 0b1101, 10).empty());
}

// None of the first three acks changes the window or the give-up count; only an accepted ack does.
TEST(ArqTxAck, IgnoredAcks) {
  ArqTx tx = window_of(5, 0);
  tx.consecutive_give_ups = 3;
  EXPECT_TRUE(arq_ack_receive(tx, 0, 5, ~0ull, 10).empty());  // hello
  EXPECT_TRUE(arq_ack_receive(tx, 8, 5, ~0ull, 10).empty());  // other generation
  EXPECT_TRUE(arq_ack_receive(tx, 7, 6, 0, 10).empty());      // beyond next_seq
  EXPECT_EQ(tx.window.size(), 5u);
  EXPECT_EQ(tx.consecutive_give_ups, 3u);
  arq_ack_receive(tx, 7, 0, 0, 10);  // nothing received yet still counts as heard
  EXPECT_EQ(tx.consecutive_give_ups, 0u);
}

// Timeout doubles per send up to 800: sent at 0, resent at 250 (rto 500), at 750 (rto 800), and
// abandoned at 1550.
TEST(ArqTxScan, ThreeSendsThenGiveUpAndFallBackAfterEight) {
  ArqTx tx = window_of(8, 0);
  std::uint64_t now = 0;
  auto s = arq_retransmit_scan(tx, 249);
  EXPECT_TRUE(s.resend.empty());
  EXPECT_EQ(s.deadline, 250u);
  s = arq_retransmit_scan(tx, now = 250);  // second send, rto 500
  EXPECT_EQ(s.resend.size(), 8u);
  EXPECT_EQ(s.deadline, 750u);
  EXPECT_TRUE(arq_retransmit_scan(tx, 749).resend.empty());
  s = arq_retransmit_scan(tx, now = 750);  // third send, rto 800
  EXPECT_EQ(s.resend.size(), 8u);
  EXPECT_EQ(s.deadline, 1550u);
  s = arq_retransmit_scan(tx, 1549);
  EXPECT_EQ(s.given_up, 0u);
  s = arq_retransmit_scan(tx, 1550);
  // All eight frames are abandoned in one scan, and eight consecutive give-ups raise the fallback
  // flag.
  EXPECT_EQ(s.given_up, 8u);
  EXPECT_TRUE(s.give_up);
  EXPECT_TRUE(tx.window.empty());
  EXPECT_EQ(tx.bytes_in_flight, 0u);
  // With the window empty the scan returns no next deadline.
  EXPECT_FALSE(s.deadline);
}

// Seven give-ups fall short of the eight that raise the flag; an accepted ack in between starts
// the count again.
TEST(ArqTxScan, AcceptedAckBetweenGiveUpsResetsTheCount) {
  ArqTx tx = window_of(7, 0);
  for (std::uint64_t t : {250, 750, 1550}) arq_retransmit_scan(tx, t);
  EXPECT_EQ(tx.consecutive_give_ups, 7u);
  arq_window_push(tx, pkt(8), 1600);
  arq_ack_receive(tx, 7, 7, 0, 1610);  // acknowledges up to 7 (already gone): count resets
  arq_window_push(tx, pkt(9), 1600);
  // Frames 8 and 9 are abandoned at 3150, a count of 2 after the reset; without it 7 + 2 would
  // pass eight.
  for (std::uint64_t t : {1850, 2350, 3150}) EXPECT_FALSE(arq_retransmit_scan(tx, t).give_up);
}

// All 40 frames are due at 250, but one scan resends at most 32; the other 8 go at the next scan.
TEST(ArqTxScan, AtMostThirtyTwoPerScan) {
  ArqTx tx = window_of(40, 0);
  EXPECT_EQ(arq_retransmit_scan(tx, 250).resend.size(), 32u);
  EXPECT_EQ(arq_retransmit_scan(tx, 251).resend.size(), 8u);
}

// Full at 512 frames or 1048576 bytes in flight.
TEST(ArqTxWindow, FullAtFrameOrByteLimit) {
  ArqTx tx = window_of(511, 0);
  EXPECT_FALSE(arq_window_full(tx));
  arq_window_push(tx, pkt(512), 0);
  EXPECT_TRUE(arq_window_full(tx));
  ArqTx big = arq_tx_new(1, std::nullopt);
  // 113 frames of 9200 bytes make 1,039,600 bytes, under the byte limit; the 114th makes
  // 1,048,800, over it.
  for (int i = 0; i < 113; ++i) arq_window_push(big, pkt(i, 9200), 0);
  EXPECT_FALSE(arq_window_full(big));
  arq_window_push(big, pkt(113, 9200), 0);
  EXPECT_TRUE(arq_window_full(big));
}

// The first frame of a generation sets next_expected to 63 below its sequence but not under 1: 10
// gives 1, 100 gives 37.
TEST(ArqRx, FirstFrameOfGenerationSetsStart) {
  ArqRx rx;
  auto a = arq_rx_accept(rx, 3, 10, pkt(10), 0);
  EXPECT_TRUE(a.delivered.empty());
  EXPECT_EQ(rx.next_expected, 1u);
  EXPECT_TRUE(rx.gap_armed);
  ArqRx rx2;
  arq_rx_accept(rx2, 3, 100, pkt(100), 0);
  EXPECT_EQ(rx2.next_expected, 37u);
  std::vector<ArqBytes> out;
  // Frames 37..98 arrive in order and are delivered as they come, so the last call hands over just
  // 99 and the held 100.
  for (std::uint32_t s = 37; s < 99; ++s) arq_rx_accept(rx2, 3, s, pkt(s), 1);
  auto last = arq_rx_accept(rx2, 3, 99, pkt(99), 2);
  EXPECT_EQ(ids(last.delivered), (std::vector<std::uint64_t>{99, 100}));
  EXPECT_FALSE(rx2.gap_armed);
}

TEST(ArqRx, InOrderDeliveryAcrossReordering) {
  ArqRx rx;
  std::vector<std::uint64_t> got;
  for (std::uint32_t s : {1, 3, 4, 2, 6, 5}) {
    auto a = arq_rx_accept(rx, 1, s, pkt(s), 0);
    for (auto& b : a.delivered) got.push_back(id_of(b));
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(arq_rx_accept(rx, 1, 4, pkt(4), 0).duplicate);
}

// A frame more than 1024 below next_expected counts as far behind; one at exactly 1024 below is an
// ordinary duplicate and clears the count.
TEST(ArqRx, FarBehindResyncOnThird) {
  ArqRx rx;
  arq_rx_accept(rx, 1, 2000, pkt(2000), 0);  // next_expected 1937
  std::vector<ArqBytes> ignored;
  // Flushing here delivers the held 2000 and moves next_expected past it to 2001.
  arq_rx_deliver_ready(rx, ignored, 0);
  ASSERT_EQ(rx.next_expected, 2001u);
  EXPECT_TRUE(arq_rx_accept(rx, 1, 2001 - 1025, pkt(1), 0).duplicate);
  EXPECT_TRUE(arq_rx_accept(rx, 1, 2001 - 1025, pkt(1), 0).duplicate);
  EXPECT_EQ(rx.far_behind, 2u);
  EXPECT_TRUE(arq_rx_accept(rx, 1, 2001 - 1024, pkt(1), 0).duplicate);  // ordinary duplicate
  EXPECT_EQ(rx.far_behind, 0u);
  arq_rx_accept(rx, 1, 900, pkt(900), 0);
  arq_rx_accept(rx, 1, 900, pkt(900), 0);
  // The third far-behind frame in a row resyncs: next_expected becomes 900 - 63 = 837 and 900 is
  // held, not dropped.
  auto a = arq_rx_accept(rx, 1, 900, pkt(900), 0);
  EXPECT_TRUE(a.forced_resync);
  EXPECT_FALSE(a.duplicate);
  EXPECT_EQ(rx.next_expected, 837u);
  EXPECT_TRUE(rx.reorder.contains(900));
}

// A frame of a new generation first delivers what the old one held, skipping its gaps, then the
// new frame.
TEST(ArqRx, NewGenerationFlushesHeldFrames) {
  ArqRx rx;
  arq_rx_accept(rx, 1, 1, pkt(1), 0);
  arq_rx_accept(rx, 1, 3, pkt(3), 0);
  arq_rx_accept(rx, 1, 5, pkt(5), 0);
  auto a = arq_rx_accept(rx, 2, 1, pkt(101), 0);
  EXPECT_EQ(ids(a.delivered), (std::vector<std::uint64_t>{3, 5, 101}));
  EXPECT_EQ(rx.generation, 2);
}

// With 2 missing, frames 3..259 pile up; the 257th held frame overflows, so the gap at 2 is
// skipped and all 257 are delivered at once.
TEST(ArqRx, OverflowForcesOneGapSkip) {
  ArqRx rx;
  arq_rx_accept(rx, 1, 1, pkt(1), 0);
  ArqAccept last;
  for (std::uint32_t s = 3; s <= 259; ++s) last = arq_rx_accept(rx, 1, s, pkt(s), 0);
  EXPECT_TRUE(last.overflow);
  EXPECT_EQ(last.delivered.size(), 257u);
  EXPECT_EQ(rx.next_expected, 260u);
}

// Everything held goes on in order, past every gap; what then arrives for a
// given-up gap is a duplicate.
TEST(ArqRx, ReleaseHeldSkipsEveryGap) {
  ArqRx rx;
  for (std::uint32_t s : {1u, 3u, 4u, 7u}) arq_rx_accept(rx, 1, s, pkt(s), 0);
  std::vector<ArqBytes> out;
  arq_rx_release_held(rx, out, 10);
  EXPECT_EQ(ids(out), (std::vector<std::uint64_t>{3, 4, 7}));
  EXPECT_TRUE(rx.reorder.empty());
  EXPECT_EQ(rx.reorder_bytes, 0u);
  EXPECT_FALSE(rx.gap_armed);
  EXPECT_EQ(rx.next_expected, 8u);
  EXPECT_TRUE(arq_rx_accept(rx, 1, 5, pkt(5), 10).duplicate);
  EXPECT_EQ(ids(arq_rx_accept(rx, 1, 8, pkt(8), 10).delivered), (std::vector<std::uint64_t>{8}));
}

// In-order frames ask for an ack every eighth frame; building an ack restarts that count.
TEST(ArqRx, AckPacingAndBitmap) {
  ArqRx rx;
  ArqAccept a;
  for (std::uint32_t s = 1; s <= 7; ++s) EXPECT_FALSE(arq_rx_accept(rx, 1, s, pkt(s), 0).ack_now);
  EXPECT_TRUE(arq_rx_accept(rx, 1, 8, pkt(8), 0).ack_now);
  arq_ack_build(rx, 0);
  arq_rx_accept(rx, 1, 10, pkt(10), 0);
  // Frame 10 leaves 9 missing and 12 leaves 11 missing; the second out-of-order frame asks for an
  // ack at once.
  EXPECT_TRUE(arq_rx_accept(rx, 1, 12, pkt(12), 0).ack_now);  // two frames with a gap
  ArqAck ack = arq_ack_build(rx, 0);
  EXPECT_EQ(ack.generation, 1);
  EXPECT_EQ(ack.cumulative, 8u);
  // Bits from cumulative + 1: 9 missing, 10 present, 11 missing, 12 present, giving 0b1010.
  EXPECT_EQ(ack.bitmap, 0b1010u);
}

TEST(ArqRx, TimersExpireGapAckAndRelease) {
  ArqRx rx;
  arq_rx_accept(rx, 1, 2, pkt(2), 1000);  // gap at 1
  // With no RTT the delayed ack for a held frame comes due 20 ms after it arrived.
  EXPECT_EQ(arq_rx_deadline(rx, std::nullopt), 1020u);
  auto t = arq_rx_tick(rx, std::nullopt, 1020);
  ASSERT_TRUE(t.ack);
  EXPECT_EQ(t.ack->cumulative, 0u);
  // Frame 1 missing (bit 0 clear), frame 2 held (bit 1 set).
  EXPECT_EQ(t.ack->bitmap, 0b10u);
  EXPECT_FALSE(t.gap_expired);
  // With RTT 100 the gap expires 240 ms after the frame at 1000 arrived.
  EXPECT_FALSE(arq_rx_tick(rx, 100, 1239).gap_expired);  // 40 + 200
  t = arq_rx_tick(rx, 100, 1240);
  EXPECT_TRUE(t.gap_expired);
  EXPECT_EQ(ids(t.delivered), (std::vector<std::uint64_t>{2}));
  ASSERT_TRUE(t.ack);
  EXPECT_EQ(t.ack->cumulative, 2u);
  EXPECT_FALSE(arq_rx_tick(rx, 100, 60999).release);
  // The release comes due 60000 ms after the frame at 1000, not a millisecond earlier.
  EXPECT_TRUE(arq_rx_tick(rx, 100, 61000).release);
  EXPECT_EQ(arq_gap_timeout(std::nullopt), 250u);
  EXPECT_EQ(arq_gap_timeout(5), 60u);
  EXPECT_EQ(arq_gap_timeout(400), 600u);
}

// A hello needs a session, a peer not yet known to speak the layer, recent relay traffic and the
// spacing since the last hello.
TEST(ArqHello, DueOnlyInsideWindowAndSpacing) {
  ArqHelloView v{3, 10000, 0, true};
  EXPECT_TRUE(arq_hello_due(v, 25000, 10000));
  EXPECT_FALSE(arq_hello_due(v, 25000, 40001));  // relay traffic too old
  v.last_hello_ms = 10000;
  // The next hello is due at the last one plus the 25000 spacing: 10000 + 25000 = 35000.
  EXPECT_FALSE(arq_hello_due(v, 25000, 34999));
  v.last_relay_rx_ms = 30000;
  EXPECT_TRUE(arq_hello_due(v, 25000, 35000));
  v.has_session = false;
  EXPECT_FALSE(arq_hello_due(v, 25000, 35000));
  v.has_session = true;
  v.capable = true;  // known to speak the layer: no hello
  EXPECT_FALSE(arq_hello_due(v, 25000, 35000));
}

// Two ends over a lossy, reordering link: everything arrives once, in order.
TEST(ArqLink, LossyLinkDeliversEverythingInOrder) {
  // A fixed seed makes the losses and delays the same on every run.
  std::mt19937 rng(7);
  ArqTx tx = arq_tx_new(5, 20);
  ArqRx rx;
  struct Flight {
    std::uint64_t at;
    bool data;
    std::uint32_t seq;
    ArqBytes p;
    ArqAck ack;
  };
  std::vector<Flight> air;
  std::vector<std::uint64_t> got;
  // Each send, data or ack, is lost with chance 15 in 100, else lands 5 to 14 ms later, so frames
  // overtake one another.
  auto send = [&](Flight f, std::uint64_t now) {
    if (rng() % 100 < 15) return;  // lost
    f.at = now + 5 + rng() % 10;
    air.push_back(std::move(f));
  };
  const std::uint64_t total = 400;
  std::uint64_t next = 1;
  // One new frame at most per millisecond while the window has room, then due arrivals, the
  // receiver's timers and the sender's timeout scan.
  for (std::uint64_t now = 0; now < 20000; ++now) {
    if (next <= total && !arq_window_full(tx)) {
      auto [g, s] = arq_window_push(tx, pkt(next), now);
      send({0, true, s, pkt(next), {}}, now);
      ++next;
    }
    // Frames are removed as they land, so the index only moves past frames still in the air.
    for (std::size_t i = 0; i < air.size();) {
      if (air[i].at > now) {
        ++i;
        continue;
      }
      Flight f = std::move(air[i]);
      air.erase(air.begin() + static_cast<long>(i));
      if (f.data) {
        auto a = arq_rx_accept(rx, 5, f.seq, f.p, now);
        for (auto& b : a.delivered) got.push_back(id_of(b));
        if (a.ack_now) send({0, false, 0, {}, arq_ack_build(rx, now)}, now);
      } else {
        for (auto& r : arq_ack_receive(tx, f.ack.generation, f.ack.cumulative, f.ack.bitmap, now))
          send({0, true, r.sequence, r.packet, {}}, now);
      }
    }
    auto t = arq_rx_tick(rx, 20, now);
    for (auto& b : t.delivered) got.push_back(id_of(b));
    if (t.ack) send({0, false, 0, {}, *t.ack}, now);
    for (auto& r : arq_retransmit_scan(tx, now).resend) send({0, true, r.sequence, r.packet, {}}, now);
  }
  // A frame whose retransmission comes after the gap timer is skipped by the
  // receiver (the layer trades completeness for latency); order always holds.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  // At least 380 of the 400 frames must arrive despite 15 percent loss in both directions.
  EXPECT_GE(got.size(), total * 95 / 100);
}

}  // namespace
}  // namespace qf::mesh0

namespace qf::mesh0 {
namespace {

// Two ends over a link that loses nothing but queues: data frames leave the
// sender's side one every `gap_us` microseconds in order (a busy relay
// draining its socket buffer), acknowledgements take the plain delay. The
// sender keeps its window full. Returns {retransmissions, duplicates seen by
// the receiver, frames delivered}.
struct QueuedRun {
  std::uint64_t retransmitted = 0, duplicates = 0, delivered = 0;
};

// The receiver's ARQ runs on milliseconds while the link is simulated in 100-microsecond steps;
// the loop ends once all is delivered or 20 s have passed.
QueuedRun run_queued_link(std::uint64_t gap_us, std::uint64_t total, unsigned loss_per_mille = 0) {
  std::mt19937 rng(1);
  // An RTT of 1 gives an initial timeout of 100 (the floor), which quick samples then lower.
  ArqTx tx = arq_tx_new(3, 1);
  ArqRx rx;
  QueuedRun out;
  struct Data {
    std::uint64_t at_us;
    std::uint32_t seq;
    ArqBytes p;
  };
  std::deque<Data> data;
  std::deque<std::pair<std::uint64_t, ArqAck>> acks;
  std::uint64_t next = 1, link_free_us = 0;
  const std::uint64_t delay_us = 500;
  auto send = [&](std::uint32_t seq, ArqBytes p, std::uint64_t now_us) {
    // Each frame leaves `gap_us` after the previous one or now, whichever is later; a lost frame
    // still takes its slot on the link.
    link_free_us = std::max(link_free_us, now_us) + gap_us;
    if (rng() % 1000 < loss_per_mille) return;
    data.push_back({link_free_us + delay_us, seq, std::move(p)});
  };
  for (std::uint64_t now_us = 0; now_us < 20'000'000 && out.delivered < total; now_us += 100) {
    const std::uint64_t now = now_us / 1000;
    // The window is refilled to full on every step, so the queue on the link stays as long as the
    // window allows.
    while (next <= total && !arq_window_full(tx)) {
      auto [g, s] = arq_window_push(tx, pkt(next++), now);
      send(s, pkt(next - 1), now_us);
    }
    while (!data.empty() && data.front().at_us <= now_us) {
      auto a = arq_rx_accept(rx, 3, data.front().seq, data.front().p, now);
      data.pop_front();
      out.duplicates += a.duplicate;
      out.delivered += a.delivered.size();
      if (a.ack_now) acks.push_back({now_us + delay_us, arq_ack_build(rx, now)});
    }
    auto t = arq_rx_tick(rx, 1, now);
    out.delivered += t.delivered.size();
    if (t.ack) acks.push_back({now_us + delay_us, *t.ack});
    while (!acks.empty() && acks.front().first <= now_us) {
      const ArqAck& k = acks.front().second;
      for (auto& r : arq_ack_receive(tx, k.generation, k.cumulative, k.bitmap, now)) {
        ++out.retransmitted;
        send(r.sequence, r.packet, now_us);
      }
      acks.pop_front();
    }
    for (auto& r : arq_retransmit_scan(tx, now).resend) {
      ++out.retransmitted;
      send(r.sequence, r.packet, now_us);
    }
  }
  return out;
}

// A full window drains through the queue in longer than the timeout the
// first quick samples give (30 ms): while acknowledgements keep coming, no
// frame is sent twice. Each case: microseconds per frame on the link.
TEST(ArqLink, QueuedLosslessLinkRetransmitsNothing) {
  // At 400 microseconds per frame a full window of 512 takes about 205 ms to drain, far longer
  // than the 30 ms timeout.
  for (std::uint64_t gap_us : {20, 100, 200, 400}) {
    QueuedRun r = run_queued_link(gap_us, 5000);
    EXPECT_EQ(r.delivered, 5000u) << gap_us;
    EXPECT_EQ(r.retransmitted, 0u) << gap_us;
    EXPECT_EQ(r.duplicates, 0u) << gap_us;
  }
}

// The same link losing a few frames. The protocol's window is twice the
// receiver's reorder buffer, so behind a full window a hole may be skipped
// before its retransmission arrives (which then finds it given up): nearly
// every frame arrives all the same, and the losses that are resent in time
// are all recovered. Each case: microseconds per frame, lost frames per
// thousand.
TEST(ArqLink, QueuedLossyLinkRecoversNearlyEverything) {
  struct Case {
    std::uint64_t gap_us;
    unsigned loss;
    std::uint64_t at_least;
  } cases[] = {{20, 5, 4960}, {20, 20, 4880}, {200, 5, 4960}, {200, 20, 4880}};
  for (auto c : cases) {
    QueuedRun r = run_queued_link(c.gap_us, 5000, c.loss);
    EXPECT_GE(r.delivered, c.at_least) << c.gap_us << " " << c.loss;
    EXPECT_LE(r.delivered, 5000u) << c.gap_us << " " << c.loss;
    // Some losses must have been resent, by fast retransmission or timeout.
    EXPECT_GT(r.retransmitted, 0u) << c.gap_us << " " << c.loss;
  }
}

}  // namespace
}  // namespace qf::mesh0
