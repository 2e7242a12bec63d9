// Anti-replay window: a table of counters and answers around the window
// edges, applied in order, plus a comparison with a plain set-based model.
#include "mesh0/session/replay.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace qf::mesh0 {
namespace {

// One-letter verdict aliases keep the tables compact; W is the window width in bits.
constexpr ReplayVerdict A = ReplayVerdict::Accepted;
constexpr ReplayVerdict D = ReplayVerdict::Duplicate;
constexpr ReplayVerdict O = ReplayVerdict::TooOld;
constexpr std::uint64_t W = kReplayWindowBits;

struct Step {
  std::uint64_t counter;
  ReplayVerdict verdict;
};

// Feeds the counters in order to one fresh window, naming the step on a mismatch.
void run_table(std::initializer_list<Step> steps) {
  ReplayWindow w;
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(replay_check(w, s.counter), s.verdict) << "step " << i << " counter " << s.counter;
    ++i;
  }
}

TEST(ReplayWindow, TableAroundTheEdges) {
  // L is well above W, so L - W and the other edge values do not wrap.
  constexpr std::uint64_t L = 5000;
  run_table({
      {0, A},
      {1, A},
      {1, D},
      {9, A},
      {8, A},
      {7, A},
      {7, D},
      {0, D},
      {L, A},
      {L - 1, A},
      {L - 1, D},
      {L - 2, A},
      {2, O},
      {L, D},
      {L - (W - 1), A},  // d = 2047: the oldest position still inside
      {L - (W - 1), D},
      {L - W, O},  // d = 2048
      {L + 16, A},
      {L - (W - 1), O},
      {L + 16 - (W - 1), A},
      {L + 16 - (W - 1), D},
      {L + 16 - W, O},
      {L * 4, A},
      {L * 4 - (W - 1), A},
      {L * 4 - W, O},
      {L * 4 - (W + 1), O},
      {L * 4 - (W - 2), A},
      {L * 4 + 1 - W, D},
      {L + 16, O},
      {~std::uint64_t{0} - 1, A},
      {~std::uint64_t{0}, A},
      {~std::uint64_t{0}, D},
      {~std::uint64_t{0} - 1, D},
      {~std::uint64_t{0} - W, O},
  });
}

TEST(ReplayWindow, JumpOfExactlyWindowClearsTheBitmap) {
  // After a jump of exactly W, counter 10 sits at distance W and is too old, while 11 at W - 1 is
  // still remembered.
  run_table({{10, A}, {11, A}, {10 + W, A}, {10, O}, {11, D}, {12, A}});
  // A jump of W - 1 keeps counter 11's bit as bit 2047.
  ReplayWindow w;
  replay_check(w, 11);
  replay_check(w, 11 + W - 1);
  // The bitmap is 32 words of 64 bits; counter 11 at distance W - 1 lands in the top bit of the
  // last word.
  EXPECT_EQ(w.bitmap[31] >> 63, 1u);
  EXPECT_EQ(replay_check(w, 11), D);
  EXPECT_EQ(replay_check(w, 10), O);
}

TEST(ReplayWindow, FirstCounterIsAcceptedWhateverItIs) {
  // The first counter only sets the top, so a value W - 1 below it is still new.
  run_table({{123456789, A}, {123456789, D}, {123456789 - W + 1, A}, {0, O}});
}

TEST(ReplayWindow, CountsEachVerdict) {
  ReplayWindow w;
  // The verdicts run A D A A D, then 6 + W is A and 1 is too old: 4 accepted, 2 duplicates, 1 too
  // old.
  for (std::uint64_t c : {5u, 5u, 6u, 4u, 4u}) replay_check(w, c);
  replay_check(w, 6 + W);
  replay_check(w, 1);
  EXPECT_EQ(w.accepted, 4u);
  EXPECT_EQ(w.duplicates, 2u);
  EXPECT_EQ(w.too_old, 1u);
}

// Random walks checked against a model that keeps every accepted counter.
TEST(ReplayWindow, AgreesWithASetModel) {
  std::mt19937_64 rng(42);
  for (int run = 0; run < 20; ++run) {
    ReplayWindow w;
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    for (int i = 0; i < 5000; ++i) {
      std::uint64_t c;
      // A quarter of steps go slightly forward, a quarter jump up to 3W ahead, and half go back up
      // to W + 70, clamped at 0.
      switch (rng() % 4) {
        case 0: c = highest + rng() % 70; break;
        case 1: c = highest + rng() % (3 * W); break;
        default: c = highest - std::min<std::uint64_t>(highest, rng() % (W + 70)); break;
      }
      ReplayVerdict want;
      // Model rule: anything above the highest accepted counter is new, anything W or more below
      // is too old, and otherwise the set decides.
      if (seen.empty() || c > highest) want = A;
      else if (highest - c >= W) want = O;
      else if (seen.count(c)) want = D;
      else want = A;
      ASSERT_EQ(replay_check(w, c), want) << "run " << run << " step " << i << " counter " << c;
      if (want == A) {
        seen.insert(c);
        highest = std::max(highest, c);
      }
    }
  }
}

}  // namespace
}  // namespace qf::mesh0
