// Path-MTU probe state machine.
#include "mesh0/engine/pmtu.hpp"

#include <algorithm>
#include <limits>

namespace qf::mesh0 {
namespace {

// Width between the largest size known to pass (lo) and the smallest known to fail (hi); 0 once
// they meet or cross, which callers treat as converged.
std::uint32_t gap(const PeerState& p) { return p.pmtu_hi > p.pmtu_lo ? p.pmtu_hi - p.pmtu_lo : 0; }
// Saturates so a counter or bound at the maximum never wraps to 0.
std::uint32_t plus_one(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Each probe gets kPmtuTries sends; this returns the first, and pmtu_step returns the rest.
PmtuSend start_probe(PeerState& p, std::uint32_t size, std::uint64_t now_ms) {
  p.pmtu_probe = PmtuProbe{now_ms, size, kPmtuTries};
  return {true, size};
}

// lo is the largest acknowledged size, so it becomes the usable MTU; the cycle counts as
// acknowledged only if an ack arrived since reprobe_check cleared the count.
void cycle_end(PeerState& p, std::uint64_t now_ms) {
  p.path_mtu = p.pmtu_lo;
  p.pmtu_cycle_acked = p.pmtu_cycle_acks != 0;
  p.pmtu_reprobe_at = sat_add64(now_ms, kPmtuReprobeMs);
}

PmtuSend next_size(PeerState& p, std::uint64_t now_ms) {
  if (gap(p) <= kPmtuConverged) return {};
  // Right after a restart lo is the floor, so the ceiling is tried at once instead of the
  // midpoint: lo 1280, hi 1501, ceiling 1500 probes 1500 rather than 1390.
  std::uint32_t size = (p.pmtu_lo == kPmtuRescue && p.pmtu_ceiling < p.pmtu_hi)
                           ? p.pmtu_ceiling
                           : p.pmtu_lo + (p.pmtu_hi - p.pmtu_lo) / 2;
  return start_probe(p, size, now_ms);
}

PmtuSend reprobe_check(PeerState& p, std::uint64_t now_ms) {
  if (!p.pmtu_reprobe_at || *p.pmtu_reprobe_at > now_ms) return {};
  p.pmtu_lo = kPmtuRescue;
  // hi is one above the ceiling, so the ceiling itself is still untested and can be probed.
  p.pmtu_hi = plus_one(p.pmtu_ceiling);
  p.pmtu_probe.reset();
  p.pmtu_reprobe_at.reset();
  p.pmtu_fallback_tried = false;
  p.pmtu_cycle_acks = 0;
  return next_size(p, now_ms);
}

// Bisection done: one rescue probe when nothing was acknowledged, else idle.
PmtuSend after_cycle(PeerState& p, std::uint64_t now_ms) {
  // The rescue probe goes out once per cycle; reprobe_check clears the flag for the next cycle.
  if (p.pmtu_cycle_acks == 0 && !p.pmtu_fallback_tried) {
    p.pmtu_fallback_tried = true;
    return start_probe(p, kPmtuRescue, now_ms);
  }
  return reprobe_check(p, now_ms);
}

}  // namespace

PmtuSend pmtu_step(PeerState& p, std::uint64_t now_ms) {
  if (p.pmtu_probe) {
    PmtuProbe& probe = *p.pmtu_probe;
    // A clock that reads earlier than sent_ms gives an elapsed time of 0, so the step just waits.
    if ((now_ms > probe.sent_ms ? now_ms - probe.sent_ms : 0) < kPmtuProbeSpacingMs) return {};
    // With 3 tries, the probe goes out at 0, 2000 and 4000 ms, and the step at 6000 ms gives it
    // up.
    if (probe.tries_left > 1) {
      probe.sent_ms = now_ms;
      --probe.tries_left;
      return {true, probe.size};
    }
    std::uint32_t size = probe.size;
    p.pmtu_probe.reset();
    // A size with no ack after all tries counts as failing and lowers hi.
    p.pmtu_hi = std::min(p.pmtu_hi, size);
    if (gap(p) > kPmtuConverged) return next_size(p, now_ms);
    cycle_end(p, now_ms);
    return after_cycle(p, now_ms);
  }
  if (gap(p) > kPmtuConverged) return next_size(p, now_ms);
  return after_cycle(p, now_ms);
}

void pmtu_too_large(PeerState& p, std::uint32_t size, std::uint64_t now_ms) {
  p.pmtu_probe.reset();
  p.pmtu_hi = std::min(p.pmtu_hi, size);
  // Keeps hi above lo when the refused size is not above the known-good one.
  if (p.pmtu_hi <= p.pmtu_lo) p.pmtu_hi = plus_one(p.pmtu_lo);
  if (gap(p) <= kPmtuConverged) cycle_end(p, now_ms);
}

void pmtu_ack_receive(PeerState& p, std::span<const std::uint8_t> payload, std::uint64_t now_ms) {
  if (payload.size() < kPmtuPayloadMin) return;
  std::uint32_t size =
      std::uint32_t{payload[0]} << 24 | std::uint32_t{payload[1]} << 16 | std::uint32_t{payload[2]} << 8 | payload[3];
  if (size == 0) return;  // the answer to a direct-path probe: no path-MTU or round-trip sample
  // Only sizes from the floor to the ceiling move the bisection; any nonzero size still yields the
  // RTT sample below.
  if (size >= kPmtuRescue && size <= p.pmtu_ceiling) {
    p.pmtu_acks_total = plus_one(p.pmtu_acks_total);
    p.pmtu_cycle_acks = plus_one(p.pmtu_cycle_acks);
    p.pmtu_lo = std::max(p.pmtu_lo, size);
    if (p.pmtu_hi <= p.pmtu_lo) p.pmtu_hi = plus_one(p.pmtu_lo);
    // An ack for an older size raises lo but leaves the current probe running.
    if (p.pmtu_probe && p.pmtu_probe->size == size) p.pmtu_probe.reset();
    if (gap(p) <= kPmtuConverged) {
      p.path_mtu = p.pmtu_lo;
      p.pmtu_cycle_acked = true;
      p.pmtu_reprobe_at = sat_add64(now_ms, kPmtuReprobeMs);
    }
  }
  // probe_sent_ms of 0 means no timed probe is out; it is cleared after use, so one send gives one
  // sample.
  if (p.probe_sent_ms != 0 && p.probe_sent_ms <= now_ms) {
    auto sample = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(now_ms - p.probe_sent_ms, std::numeric_limits<std::uint32_t>::max()));
    // The old value weighs 3/4: old 100 and sample 20 give (300 + 20) >> 2 = 80.
    p.rtt_ms = p.rtt_ms ? static_cast<std::uint32_t>(3u * *p.rtt_ms + sample) >> 2 : sample;
    p.probe_sent_ms = 0;
  }
}

std::vector<std::uint8_t> pmtu_probe_payload(std::uint32_t size, std::uint32_t overhead) {
  // At least 4 bytes so the size fits; size 1400 with overhead 60 gives 1340 bytes.
  std::size_t len = std::max<std::size_t>(size > overhead ? size - overhead : 0, kPmtuPayloadMin);
  std::vector<std::uint8_t> out(len, 0);
  out[0] = static_cast<std::uint8_t>(size >> 24);
  out[1] = static_cast<std::uint8_t>(size >> 16);
  out[2] = static_cast<std::uint8_t>(size >> 8);
  out[3] = static_cast<std::uint8_t>(size);
  return out;
}

std::optional<std::vector<std::uint8_t>> pmtu_ack_payload(std::span<const std::uint8_t> probe) {
  if (probe.size() < kPmtuPayloadMin) return std::nullopt;
  // The echo of the first four bytes carries the probed size back to pmtu_ack_receive.
  return std::vector<std::uint8_t>(probe.begin(), probe.begin() + kPmtuPayloadMin);
}

std::uint32_t path_overhead_for(bool ipv6, bool camouflage) { return (ipv6 ? 80u : 60u) + (camouflage ? 19u : 0u); }

std::optional<std::uint32_t> pmtu_trusted(const PeerState& p) {
  // This needs a measured MTU, acks in the last cycle and at least one ack ever.
  if (p.path_mtu && p.pmtu_cycle_acked && p.pmtu_acks_total != 0) return p.path_mtu;
  return std::nullopt;
}

}  // namespace qf::mesh0
