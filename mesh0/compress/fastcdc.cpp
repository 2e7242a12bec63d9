#include "mesh0/compress/fastcdc.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace qf::mesh0 {
namespace {

// Gear table: 256 pseudo-random 64-bit values (splitmix64 from a fixed seed).
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& v : t) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = z ^ (z >> 31);
  }
  return t;
}

constexpr auto kGear = make_gear();

// A mask of `bits` set bits at the top of the word: the gear hash shifts
// left, so its high bits depend on the most recent 64 bytes.
constexpr std::uint64_t top_mask(int bits) { return bits <= 0 ? 0 : ~std::uint64_t(0) << (64 - bits); }

}  // namespace

std::size_t fastcdc_cut(std::span<const std::uint8_t> data, const FastCdcSizes& sizes) {
  std::size_t remaining = data.size();
  if (remaining <= sizes.min) return remaining;
  std::size_t center = sizes.avg;
  if (remaining > sizes.max) {
    remaining = sizes.max;
  } else if (remaining < center) {
    center = remaining;
  }
  const int bits = std::bit_width(sizes.avg) - 1;
  const std::uint64_t mask_s = top_mask(bits + 1);  // harder to match below the average
  const std::uint64_t mask_l = top_mask(bits - 1);  // easier above it
  std::uint64_t hash = 0;
  std::size_t i = sizes.min;
  for (; i < center; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & mask_s) == 0) return i;
  }
  for (; i < remaining; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & mask_l) == 0) return i;
  }
  return remaining;
}

std::vector<std::span<const std::uint8_t>> fastcdc_chunks(std::span<const std::uint8_t> data,
                                                          const FastCdcSizes& sizes) {
  std::vector<std::span<const std::uint8_t>> out;
  while (!data.empty()) {
    const std::size_t n = fastcdc_cut(data, sizes);
    out.push_back(data.first(n));
    data = data.subspan(n);
  }
  return out;
}

}  // namespace qf::mesh0
