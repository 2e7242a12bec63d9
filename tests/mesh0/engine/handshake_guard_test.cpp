// The budget of handshake messages and the memory of recent inits.
#include "mesh0/engine/handshake_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace qf::mesh0 {
namespace {

using platform::SockAddr;

const SockAddr kFloodSource = SockAddr::v4({10, 0, 0, 66}, 40000);
const SockAddr kInitSource = SockAddr::v4({10, 0, 0, 2}, 51820);

// Admitted messages out of `n` from `src`, one turn each, at `now_ms`.
int admitted(HandshakeBudget& b, const SockAddr& src, int n, std::uint64_t now_ms) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    b.turn_begin();
    ok += b.admit(src, now_ms) ? 1 : 0;
  }
  return ok;
}

TEST(HandshakeBudget, BurstThenRatePerSourceAddress) {
  HandshakeBudget b;
  const std::uint64_t t = 1'000'000;
  EXPECT_EQ(admitted(b, kFloodSource, 100, t), 5);
  EXPECT_EQ(admitted(b, kFloodSource, 100, t + 49), 0);    // 49 ms: less than one message earned
  EXPECT_EQ(admitted(b, kFloodSource, 100, t + 50), 1);    // 20 per second: one per 50 ms
  EXPECT_EQ(admitted(b, kFloodSource, 100, t + 1050), 5);  // a second of quiet refills the burst, no more
  // another port of the same address shares its bucket; another address has its own
  EXPECT_EQ(admitted(b, SockAddr::v4({10, 0, 0, 66}, 1), 10, t + 1050), 0);
  EXPECT_EQ(admitted(b, kInitSource, 10, t + 1050), 5);
}

TEST(HandshakeBudget, AtMostAFixedNumberPerTurn) {
  HandshakeBudget b;
  b.turn_begin();
  int ok = 0;
  for (std::uint8_t i = 0; i < 50; ++i) ok += b.admit(SockAddr::v4({10, 1, 0, i}, 9), 5000) ? 1 : 0;
  EXPECT_EQ(ok, static_cast<int>(kHandshakesPerTurn));
  b.turn_begin();
  EXPECT_TRUE(b.admit(kInitSource, 5000));
}

TEST(HandshakeBudget, SourceTableStaysBounded) {
  HandshakeBudget b;
  for (std::uint32_t i = 0; i < 3 * kHandshakeSources; ++i) {
    b.turn_begin();
    b.admit(SockAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                          static_cast<std::uint8_t>(i)},
                         9),
            7000);
  }
  EXPECT_LE(b.sources(), kHandshakeSources);
}

// An ephemeral key made from a number (all its bytes count).
InitEphemeral ephemeral_key(std::uint32_t n) {
  InitEphemeral e{};
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>((n >> (8 * (i % 4))) ^ i);
  return e;
}

Key32 peer_key(std::uint8_t n) {
  Key32 k{};
  k.fill(n);
  return k;
}

TEST(InitMemory, RemembersThousandsOfInitsOfEachPeerKey) {
  InitMemory m;
  const Key32 two = peer_key(2), three = peer_key(3);
  m.remember(two, ephemeral_key(1));
  EXPECT_TRUE(m.seen(ephemeral_key(1)));
  EXPECT_FALSE(m.seen(ephemeral_key(2)));
  for (std::uint32_t i = 2; i <= kInitsRemembered; ++i) m.remember(two, ephemeral_key(i));
  for (std::uint32_t i = 1; i <= kInitsRemembered; ++i) ASSERT_TRUE(m.seen(ephemeral_key(i))) << i;
  EXPECT_EQ(m.size(), kInitsRemembered);
  m.remember(two, ephemeral_key(1));  // seen already: nothing changes
  EXPECT_EQ(m.size(), kInitsRemembered);
  // beyond the bound the oldest go first, one for each new one
  m.remember(two, ephemeral_key(100000));
  m.remember(two, ephemeral_key(100001));
  EXPECT_FALSE(m.seen(ephemeral_key(1)));
  EXPECT_FALSE(m.seen(ephemeral_key(2)));
  EXPECT_TRUE(m.seen(ephemeral_key(3)));
  EXPECT_TRUE(m.seen(ephemeral_key(100001)));
  EXPECT_EQ(m.size(), kInitsRemembered);
  m.remember(three, ephemeral_key(200000));  // another key's inits do not push out key 2's
  EXPECT_TRUE(m.seen(ephemeral_key(3)));
  EXPECT_TRUE(m.seen(ephemeral_key(200000)));
  EXPECT_EQ(m.size(), kInitsRemembered + 1);
  const std::uint8_t body[40] = {7};
  EXPECT_EQ(InitMemory::ephemeral_of(body)->at(0), 7);
  EXPECT_FALSE(InitMemory::ephemeral_of(std::span(body, 31)));
}

// Insertions and erasures in any order leave exactly the values inserted
// and not erased, whatever runs of neighbouring slots they form (0 and
// values sharing their low bits included).
TEST(FingerprintSet, HoldsExactlyWhatWasInsertedAndNotErased) {
  FingerprintSet s;
  std::set<std::uint64_t> model;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % 3 == 0 ? (x & 0xFF) << 20 : x;  // a third share their low 20 bits
  };
  for (int round = 0; round < 20000; ++round) {
    const std::uint64_t v = round % 97 == 0 ? 0 : next();
    if (round % 3 == 2 && !model.empty()) {
      auto it = model.lower_bound(v);
      if (it == model.end()) it = model.begin();
      s.erase(*it);
      model.erase(it);
      continue;
    }
    EXPECT_EQ(s.insert(v), model.insert(v).second);
  }
  EXPECT_EQ(s.size(), model.size());
  for (std::uint64_t v : model) ASSERT_TRUE(s.contains(v)) << v;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t v = next();
    EXPECT_EQ(s.contains(v), model.contains(v)) << v;
  }
}

// Growth is spread over the inserts: none moves more than a few entries of
// the table being drained, however large the set grows, and every value
// stays found while two tables share them.
TEST(FingerprintSet, GrowthMovesAFewEntriesPerInsert) {
  FingerprintSet s;
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  std::vector<std::uint64_t> kept;
  std::size_t most = 0, moved = 0;
  constexpr int kInserts = 1 << 18;
  for (int i = 0; i < kInserts; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ASSERT_TRUE(s.insert(x));
    most = std::max(most, s.last_moves());
    moved += s.last_moves();
    if (i % 1021 == 0) kept.push_back(x);
    if (i % 65521 == 0) {
      for (std::uint64_t v : kept) ASSERT_TRUE(s.contains(v)) << i;
    }
  }
  EXPECT_EQ(s.size(), static_cast<std::size_t>(kInserts));
  EXPECT_LE(most, FingerprintSet::kMovesPerInsert);
  EXPECT_GT(moved, static_cast<std::size_t>(kInserts));  // every growth's entries moved, a few at a time
  for (std::uint64_t v : kept) ASSERT_TRUE(s.contains(v));
}

}  // namespace
}  // namespace qf::mesh0
