// The budget of handshake messages and the memory of recent inits.
#include "mesh0/engine/handshake_guard.hpp"

#include <gtest/gtest.h>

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

TEST(InitMemory, RemembersTheLastInitsOfEachPeer) {
  InitMemory m;
  auto key = [](std::uint8_t n) {
    InitEphemeral e{};
    e[0] = n;
    e[31] = 0xEE;
    return e;
  };
  m.remember(2, key(1));
  EXPECT_TRUE(m.seen(key(1)));
  EXPECT_FALSE(m.seen(key(2)));
  for (std::uint8_t i = 2; i <= kInitsRemembered; ++i) m.remember(2, key(i));
  EXPECT_TRUE(m.seen(key(1)));
  m.remember(2, key(100));  // one more than the bound: the oldest goes
  EXPECT_FALSE(m.seen(key(1)));
  EXPECT_TRUE(m.seen(key(2)));
  m.remember(3, key(50));  // another peer's inits do not push out peer 2's
  EXPECT_TRUE(m.seen(key(2)));
  m.forget(2);
  EXPECT_FALSE(m.seen(key(2)));
  EXPECT_TRUE(m.seen(key(50)));
  const std::uint8_t body[40] = {7};
  EXPECT_EQ(InitMemory::ephemeral_of(body)->at(0), 7);
  EXPECT_FALSE(InitMemory::ephemeral_of(std::span(body, 31)));
}

}  // namespace
}  // namespace qf::mesh0
