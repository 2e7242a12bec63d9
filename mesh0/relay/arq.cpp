// Retransmission layer of a relay leg: send window, RTT estimate, reorder
// buffer and acknowledgement pacing.
#include "mesh0/relay/arq.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace qf::mesh0 {
namespace {

constexpr std::uint64_t kSpan32 = std::uint64_t{1} << 32;

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Keeps bytes_in_flight, which arq_window_full checks, equal to the bytes of the frames still
// held.
void tx_remove(ArqTx& tx, std::map<std::uint64_t, ArqTxEntry>::iterator it) {
  tx.bytes_in_flight = sat_sub(tx.bytes_in_flight, it->second.packet.size());
  tx.window.erase(it);
}

// The first sample sets srtt to itself and rttvar to half; later ones move rttvar a quarter and
// srtt an eighth towards it, and rto is srtt plus at least 10, clamped to 30..800. Example: 100
// gives srtt 100, rttvar 50, rto 300; then 60 gives rttvar 47, srtt 95, rto 283.
void rtt_sample(ArqTx& tx, std::uint32_t sample) {
  if (!tx.has_rtt) {
    tx.has_rtt = true;
    tx.rttvar = sample / 2;
    tx.srtt = sample;
  } else {
    std::uint64_t diff = distance(tx.srtt, sample);
    tx.rttvar = static_cast<std::uint32_t>((3 * std::uint64_t{tx.rttvar} + diff) / 4);
    tx.srtt = static_cast<std::uint32_t>((sample + 7 * std::uint64_t{tx.srtt}) / 8);
  }
  std::uint64_t rto = tx.srtt + std::max<std::uint64_t>(10, 4 * std::uint64_t{tx.rttvar});
  tx.rto = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rto, kArqRtoMin, kArqRtoMax));
}

// When the entry's timer runs out: its own timeout after its last send,
// and for a frame sent once also after the last acknowledgement that took
// frames out of the window (the timer restarts on progress, as TCP's does).
// Frames further than an acknowledgement's bitmap reaches past the oldest
// one cannot be reported while the oldest is missing: they wait for it
// instead of timing out on their own.
std::uint64_t ack_horizon(const ArqTx& tx) { return tx.window.empty() ? 0 : tx.window.begin()->first + 64; }

// Example: rto 300, sent once at 1000, last progress at 1200: due at 1500. Once retransmitted,
// progress no longer delays it.
std::uint64_t due_at(const ArqTx& tx, const ArqTxEntry& e) {
  const std::uint64_t from = e.retransmissions == 0 ? std::max(e.last_sent_at, tx.last_progress_at) : e.last_sent_at;
  return from + e.rto;
}

// Number of set bitmap bits whose frame (u + 1 + i) lies beyond frame f.
int later_arrivals(std::uint64_t u, std::uint64_t bitmap, std::uint64_t f) {
  // Frame f is bit d, and its later arrivals are the bits above it; at d 63 there are none, and
  // the guard keeps the shift below 64. Example: u 10, bitmap 0b1110, f 11 gives 3.
  std::uint64_t d = f - u - 1;  // f > u for every frame still in the window
  if (d >= 63) return 0;
  return std::popcount(bitmap >> (d + 1));
}

void deliver_in_order(ArqRx& rx, std::vector<ArqBytes>& out) {
  while (!rx.reorder.empty() && rx.reorder.begin()->first == rx.next_expected) {
    auto node = rx.reorder.extract(rx.reorder.begin());
    rx.reorder_bytes = sat_sub(rx.reorder_bytes, node.mapped().size());
    out.push_back(std::move(node.mapped()));
    ++rx.next_expected;
  }
}

// A pending acknowledgement keeps its first time, so the 20 ms delay counts from the oldest frame
// not yet acknowledged.
void arm_ack(ArqRx& rx, std::uint64_t now) {
  if (rx.ack_pending) return;
  rx.ack_pending = true;
  rx.ack_pending_since = now;
}

bool reorder_over_limits(const ArqRx& rx) {
  return rx.reorder.size() > kArqReorderFrames || rx.reorder_bytes > kArqReorderBytes;
}

// An in-order frame goes out at once with the held run behind it, and the gap timer restarts from
// now if frames are still held; any other frame is held.
void hold_or_deliver(ArqRx& rx, std::uint64_t u, std::span<const std::uint8_t> packet, ArqAccept& a,
                     std::uint64_t now) {
  if (u == rx.next_expected) {
    a.delivered.emplace_back(packet.begin(), packet.end());
    ++rx.next_expected;
    deliver_in_order(rx, a.delivered);
    rx.gap_armed = !rx.reorder.empty();
    rx.gap_since = now;
    return;
  }
  rx.reorder.emplace(u, ArqBytes(packet.begin(), packet.end()));
  rx.reorder_bytes += packet.size();
  // Over either limit, the oldest gap is skipped and the run behind it handed on; each pass
  // empties at least one frame, so the loop ends.
  while (reorder_over_limits(rx)) {
    a.overflow = true;
    arq_rx_deliver_ready(rx, a.delivered, now);
  }
  // Armed only when no gap timer runs, so later out-of-order frames do not push back its expiry.
  if (!rx.reorder.empty() && !rx.gap_armed) {
    rx.gap_armed = true;
    rx.gap_since = now;
  }
}

void pace_ack(ArqRx& rx, ArqAccept& a, std::uint64_t now) {
  arm_ack(rx, now);
  ++rx.frames_since_ack;
  // Example: in order, the eighth frame since the last acknowledgement asks for one now; with
  // frames held, the second does.
  std::uint32_t limit = rx.reorder.empty() ? kArqAckFramesInOrder : kArqAckFramesWithGap;
  if (rx.frames_since_ack >= limit) a.ack_now = true;
}

// A duplicate still arms an acknowledgement, so a sender resending a frame that did arrive hears
// of it.
ArqAccept duplicate(ArqRx& rx, ArqAccept a, std::uint64_t now) {
  a.duplicate = true;
  arm_ack(rx, now);
  return a;
}

}  // namespace

std::uint64_t arq_seq_widen(std::uint32_t s, std::uint64_t reference) {
  // Example: reference 2^32 + 5 and wire value 2^32 - 2 give base 2^33 - 2; the candidate one lap
  // lower is only 7 away, so 2^32 - 2 wins.
  std::uint64_t base = (reference & ~(kSpan32 - 1)) | s;
  std::uint64_t best = base;
  if (base >= kSpan32 && distance(base - kSpan32, reference) < distance(best, reference)) best = base - kSpan32;
  if (base <= std::numeric_limits<std::uint64_t>::max() - kSpan32 &&
      distance(base + kSpan32, reference) < distance(best, reference))
    best = base + kSpan32;
  return best;
}

std::uint8_t arq_generation_pick(std::uint8_t random_byte, std::uint8_t previous) {
  // The result is never 0, which the receiver's start state and arq_ack_receive treat as no
  // generation; example: 254 with previous 255 gives 255, bumped to 1.
  std::uint8_t g = random_byte == 255 ? 1 : static_cast<std::uint8_t>(random_byte + 1);
  if (g == previous) g = g == 255 ? 1 : static_cast<std::uint8_t>(g + 1);
  return g;
}

std::uint32_t arq_initial_rto(std::optional<std::uint32_t> rtt_ms) {
  if (!rtt_ms) return kArqRtoInitial;
  std::uint64_t rtt = *rtt_ms;
  // Example: rtt 100 gives 150, rtt 20 gives 60, rtt 600 gives 900, capped at 800.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt + std::max<std::uint64_t>(rtt / 2, 40), kArqRtoMax));
}

ArqTx arq_tx_new(std::uint8_t generation, std::optional<std::uint32_t> rtt_ms) {
  ArqTx tx;
  tx.generation = generation;
  tx.rto = arq_initial_rto(rtt_ms);
  return tx;
}

// The protocol's limits. A window no larger than the neighbour's reorder
// buffer would keep every gap repairable, but a fast leg's round trip holds
// more than that in flight, and what the window refuses goes plain.
bool arq_window_full(const ArqTx& tx) {
  return tx.window.size() >= kArqWindowFrames || tx.bytes_in_flight >= kArqWindowBytes;
}

std::pair<std::uint8_t, std::uint32_t> arq_window_push(ArqTx& tx, std::span<const std::uint8_t> packet,
                                                       std::uint64_t now) {
  // The wire carries only the low 32 bits of seq; the entry starts with the leg's current rto,
  // which its retransmissions later double.
  std::uint64_t seq = tx.next_seq++;
  tx.window.emplace(seq, ArqTxEntry{ArqBytes(packet.begin(), packet.end()), now, now, tx.rto, false, 0});
  tx.bytes_in_flight += packet.size();
  return {tx.generation, static_cast<std::uint32_t>(seq)};
}

void arq_rtt_update(ArqTx& tx, std::uint64_t seq, std::uint64_t now) {
  auto it = tx.window.find(seq);
  if (it == tx.window.end()) return;
  // A retransmitted frame gives no sample: the acknowledgement cannot tell which of its sends it
  // answers.
  bool sample = it->second.retransmissions == 0;
  std::uint64_t elapsed = sat_sub(now, it->second.first_sent_at);
  tx_remove(tx, it);
  if (sample)
    rtt_sample(tx,
               static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed, std::numeric_limits<std::uint32_t>::max())));
}

std::vector<ArqResend> arq_ack_receive(ArqTx& tx, std::uint8_t generation, std::uint32_t cumulative,
                                       std::uint64_t bitmap, std::uint64_t now) {
  std::vector<ArqResend> out;
  // Acknowledgements of generation 0, of another generation, or for frames never sent change
  // nothing.
  if (generation == 0 || generation != tx.generation) return out;
  std::uint64_t u = arq_seq_widen(cumulative, tx.next_seq);
  if (u >= tx.next_seq) return out;
  const std::size_t held = tx.window.size();
  while (!tx.window.empty() && tx.window.begin()->first <= u) arq_rtt_update(tx, tx.window.begin()->first, now);
  // Each set bit i acknowledges frame u + 1 + i; frames already gone are ignored by
  // arq_rtt_update.
  for (int i = 0; i < 64; ++i)
    if (bitmap >> i & 1) arq_rtt_update(tx, u + 1 + static_cast<std::uint64_t>(i), now);
  // Progress, which delays timeouts in due_at, counts only when the window shrank; any valid
  // acknowledgement ends a run of give-ups.
  if (tx.window.size() < held) tx.last_progress_at = now;
  tx.consecutive_give_ups = 0;
  // Only frames the bitmap reaches past can have later arrivals.
  for (auto it = tx.window.begin(); it != tx.window.end() && it->first < u + 64; ++it) {
    auto& [seq, e] = *it;
    // A frame is fast-retransmitted once, on three or more later arrivals, and only while it has
    // been resent at most once.
    if (later_arrivals(u, bitmap, seq) <= 2 || e.fast_retransmitted || e.retransmissions > 1) continue;
    e.fast_retransmitted = true;
    ++e.retransmissions;
    e.last_sent_at = now;
    out.push_back({static_cast<std::uint32_t>(seq), e.packet});
  }
  return out;
}

ArqScan arq_retransmit_scan(ArqTx& tx, std::uint64_t now) {
  ArqScan scan;
  const std::uint64_t horizon = ack_horizon(tx);
  for (auto it = tx.window.begin(); it != tx.window.end() && scan.resend.size() < kArqRetxPerScan;) {
    ArqTxEntry& e = it->second;
    // Frames past the horizon wait for the oldest one instead of timing out on their own; only
    // resends count toward kArqRetxPerScan.
    if (it->first > horizon) break;
    if (now < due_at(tx, e)) {
      ++it;
      continue;
    }
    if (e.retransmissions < kArqMaxRetransmissions) {
      ++e.retransmissions;
      e.rto = std::min(2 * e.rto, kArqRtoMax);
      e.last_sent_at = now;
      scan.resend.push_back({static_cast<std::uint32_t>(it->first), e.packet});
      ++it;
      continue;
    }
    // A frame whose last allowed send timed out is dropped; kArqGiveUpLimit drops in a row, across
    // scans, with no acknowledgement between them set give_up.
    auto next = std::next(it);
    tx_remove(tx, it);
    it = next;
    ++scan.given_up;
    if (++tx.consecutive_give_ups >= kArqGiveUpLimit) scan.give_up = true;
  }
  scan.deadline = arq_tx_deadline(tx);
  return scan;
}

std::optional<std::uint64_t> arq_tx_deadline(const ArqTx& tx) {
  std::optional<std::uint64_t> d;
  const std::uint64_t horizon = ack_horizon(tx);
  for (const auto& [seq, e] : tx.window) {
    if (seq > horizon) break;
    std::uint64_t t = due_at(tx, e);
    if (!d || t < *d) d = t;
  }
  return d;
}

ArqAccept arq_rx_accept(ArqRx& rx, std::uint8_t generation, std::uint32_t seq, std::span<const std::uint8_t> packet,
                        std::uint64_t now) {
  ArqAccept a;
  rx.last_rx_at = now;
  // A new generation means the sender restarted: held frames are handed on and the receiver
  // resynchronises around this sequence.
  if (generation != rx.generation) {
    arq_rx_flush(rx, generation, seq, a.delivered);
  } else {
    std::uint64_t u = arq_seq_widen(seq, rx.next_expected);
    // Frames more than 1024 behind are dropped as duplicates twice; the third in a row
    // resynchronises, and any nearer frame resets the count.
    if (u < rx.next_expected && rx.next_expected - u > kArqFarBehind) {
      if (++rx.far_behind < kArqFarBehindCount) return duplicate(rx, std::move(a), now);
      arq_rx_flush(rx, generation, seq, a.delivered);
      a.forced_resync = true;
    } else {
      rx.far_behind = 0;
      if (u < rx.next_expected || rx.reorder.contains(u)) return duplicate(rx, std::move(a), now);
    }
  }
  std::uint64_t u = arq_seq_widen(seq, rx.next_expected);
  if (u < rx.next_expected) return duplicate(rx, std::move(a), now);  // only sequence 0 after a restart
  hold_or_deliver(rx, u, packet, a, now);
  pace_ack(rx, a, now);
  return a;
}

void arq_rx_deliver_ready(ArqRx& rx, std::vector<ArqBytes>& out, std::uint64_t now) {
  if (!rx.reorder.empty()) {
    // Example: next_expected 5 with 7, 8 and 10 held: it jumps to 7, frames 7 and 8 go out, 10
    // stays held with a fresh gap timer, and 5 or 6 arriving later count as duplicates.
    rx.next_expected = rx.reorder.begin()->first;
    deliver_in_order(rx, out);
  }
  rx.gap_armed = !rx.reorder.empty();
  rx.gap_since = now;
}

void arq_rx_release_held(ArqRx& rx, std::vector<ArqBytes>& out, std::uint64_t now) {
  while (!rx.reorder.empty()) arq_rx_deliver_ready(rx, out, now);
}

void arq_rx_flush(ArqRx& rx, std::uint8_t generation, std::uint32_t seq, std::vector<ArqBytes>& out) {
  for (auto& [k, p] : rx.reorder) out.push_back(std::move(p));
  rx.reorder.clear();
  rx.reorder_bytes = 0;
  rx.gap_armed = false;
  rx.far_behind = 0;
  rx.generation = generation;
  // Example: sequence 100 sets next_expected to 37, so the 63 frames before it are still accepted
  // as late arrivals; a sequence of 64 or less starts at 1.
  rx.next_expected = seq > 64 ? seq - 63 : 1;
}

ArqAck arq_ack_build(ArqRx& rx, std::uint64_t now) {
  ArqAck ack;
  ack.generation = rx.generation;
  ack.cumulative = static_cast<std::uint32_t>(rx.next_expected - 1);
  // Example: next_expected 5 with 6 and 9 held gives cumulative 4 and bitmap 0b10010; held frames
  // 64 or more past it are left out.
  for (const auto& [k, p] : rx.reorder) {
    if (k < rx.next_expected) continue;
    std::uint64_t i = k - rx.next_expected;
    if (i >= 64) break;
    ack.bitmap |= std::uint64_t{1} << i;
  }
  rx.ack_pending = false;
  rx.frames_since_ack = 0;
  rx.last_ack_at = now;
  return ack;
}

std::uint64_t arq_gap_timeout(std::optional<std::uint32_t> rtt_ms) {
  // Example: rtt 100 gives 240 ms, rtt 5 gives 60, rtt 400 gives 600.
  if (!rtt_ms) return 250;
  return 40 + std::clamp<std::uint64_t>(2 * std::uint64_t{*rtt_ms}, 20, 560);
}

ArqRxTick arq_rx_tick(ArqRx& rx, std::optional<std::uint32_t> rtt_ms, std::uint64_t now) {
  ArqRxTick t;
  // An expired gap is skipped and forces an acknowledgement in the same turn, whose cumulative
  // number covers the skipped frames so the sender takes them out of its window.
  if (rx.gap_armed && !rx.reorder.empty() && sat_sub(now, rx.gap_since) >= arq_gap_timeout(rtt_ms)) {
    t.gap_expired = true;
    arq_rx_deliver_ready(rx, t.delivered, now);
    arm_ack(rx, now);
  }
  if (rx.ack_pending && (t.gap_expired || sat_sub(now, rx.ack_pending_since) >= kArqAckDelayMs))
    t.ack = arq_ack_build(rx, now);
  // A last_rx_at of 0 counts as nothing received, so a receiver that never got a frame is not
  // released.
  t.release = rx.last_rx_at != 0 && sat_sub(now, rx.last_rx_at) > kArqIdleReleaseMs;
  return t;
}

std::optional<std::uint64_t> arq_rx_deadline(const ArqRx& rx, std::optional<std::uint32_t> rtt_ms) {
  std::optional<std::uint64_t> d;
  auto take = [&](std::uint64_t t) { d = d ? std::min(*d, t) : t; };
  if (rx.gap_armed && !rx.reorder.empty()) take(rx.gap_since + arq_gap_timeout(rtt_ms));
  if (rx.ack_pending) take(rx.ack_pending_since + kArqAckDelayMs);
  // Plus one because release needs the idle time exceeded, not just reached.
  if (rx.last_rx_at != 0) take(rx.last_rx_at + kArqIdleReleaseMs + 1);
  return d;
}

bool arq_hello_due(const ArqHelloView& v, std::uint64_t keepalive_ms, std::uint64_t now) {
  // Zero times count as never: no relay seen means no hello, and no hello sent yet makes one due
  // at once.
  if (v.capable || v.hello_pending == 0 || !v.has_session || v.last_relay_rx_ms == 0) return false;
  if (sat_sub(now, v.last_relay_rx_ms) > kArqHelloWindowMs) return false;
  return v.last_hello_ms == 0 || sat_sub(now, v.last_hello_ms) >= keepalive_ms;
}

}  // namespace qf::mesh0
