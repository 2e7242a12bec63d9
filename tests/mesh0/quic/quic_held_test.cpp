// The bytes an accepted connection holds for a stream before the peer is
// named: they come out as they went in, and cost the allocator their own
// size and less than one chunk besides, whatever the sizes they came in.

#include "mesh0/quic/quic_held.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/support/heap_stats.hpp"

namespace qf::mesh0 {
namespace {

TEST(QuicHeldTest, BytesComeOutInOrderAndCostTheirSize) {
  constexpr std::size_t kTotal = 512 * 1024;
  std::vector<std::uint8_t> source(kTotal);
  std::iota(source.begin(), source.end(), std::uint8_t{7});
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, HeldStreamBytes::kChunk + 5}) {
    SCOPED_TRACE(piece);
    const std::size_t heap0 = qf::test::heap_in_use();
    std::size_t most = 0;
    HeldStreamBytes held;
    for (std::size_t at = 0; at < kTotal; at += piece) {
      held.append(std::span(source).subspan(at, std::min(piece, kTotal - at)));
      most = std::max(most, qf::test::heap_grown_since(heap0));
    }
    EXPECT_EQ(held.size(), kTotal);
    EXPECT_LE(most, kTotal + HeldStreamBytes::kChunk + 4096);
    std::vector<std::uint8_t> out;
    for (const auto& chunk : held.take()) {
      EXPECT_LE(chunk.size(), HeldStreamBytes::kChunk);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(out, source);
    EXPECT_TRUE(held.empty());
  }
}

}  // namespace
}  // namespace qf::mesh0
