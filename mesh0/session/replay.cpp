/*
 * Filters 64-bit counters for replays with a sliding window: highest is the largest counter seen,
 * and bit d of the bitmap marks counter highest - d as seen. A counter above highest shifts the
 * bitmap and becomes highest, one inside the window is accepted once, and one a whole window or
 * more behind is refused; replay_check tallies each verdict.
 */
#include "mesh0/session/replay.hpp"

namespace qf::mesh0 {
namespace {

constexpr std::size_t kWords = kReplayWindowBits / 64;

// Moves every bit towards older positions by `diff` (< 2048) bits.
void shift_older(std::array<std::uint64_t, kWords>& bm, std::uint64_t diff) {
  const std::size_t ws = diff / 64;
  const unsigned bs = diff % 64;
  for (std::size_t i = kWords; i-- > 0;) {
    std::uint64_t v = 0;
    if (i >= ws) {
      v = bm[i - ws] << bs;
      // bs 0 skips the carry because a 64-bit shift is undefined; example: diff 70 gives word i
      // the word one below shifted by 6, plus the top 6 bits of the word two below.
      if (bs != 0 && i >= ws + 1) v |= bm[i - ws - 1] >> (64 - bs);
    }
    bm[i] = v;
  }
}

bool test_bit(const std::array<std::uint64_t, kWords>& bm, std::uint64_t d) { return (bm[d / 64] >> (d % 64)) & 1; }

void set_bit(std::array<std::uint64_t, kWords>& bm, std::uint64_t d) { bm[d / 64] |= std::uint64_t{1} << (d % 64); }

ReplayVerdict verdict(ReplayWindow& w, std::uint64_t counter) {
  if (w.empty) {
    w.empty = false;
    w.highest = counter;
    w.bitmap.fill(0);
    set_bit(w.bitmap, 0);
    return ReplayVerdict::Accepted;
  }
  if (counter > w.highest) {
    std::uint64_t diff = counter - w.highest;
    if (diff < kReplayWindowBits) shift_older(w.bitmap, diff);
    else w.bitmap.fill(0);
    set_bit(w.bitmap, 0);
    w.highest = counter;
    return ReplayVerdict::Accepted;
  }
  std::uint64_t d = w.highest - counter;
  if (d >= kReplayWindowBits) return ReplayVerdict::TooOld;
  if (test_bit(w.bitmap, d)) return ReplayVerdict::Duplicate;
  set_bit(w.bitmap, d);
  return ReplayVerdict::Accepted;
}

}  // namespace

ReplayVerdict replay_check(ReplayWindow& w, std::uint64_t counter) {
  ReplayVerdict v = verdict(w, counter);
  switch (v) {
    case ReplayVerdict::Accepted: ++w.accepted; break;
    case ReplayVerdict::Duplicate: ++w.duplicates; break;
    case ReplayVerdict::TooOld: ++w.too_old; break;
  }
  return v;
}

}  // namespace qf::mesh0
