/*
 * Keeps stream bytes in order in chunks that fill to kChunk before the next one starts; take hands
 * back the chunks and zeroes the count.
 */
#include "mesh0/quic/quic_held.hpp"

#include <algorithm>
#include <utility>

namespace qf::mesh0 {

void HeldStreamBytes::append(std::span<const std::uint8_t> data) {
  size_ += data.size();
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back();
    auto& last = chunks_.back();
    const std::size_t n = std::min(data.size(), kChunk - last.size());
    if (last.size() + n > last.capacity()) {  // grows by doubling, never past one chunk
      // For example, a 10-byte append to a new, empty chunk reserves 64 bytes, and a later append
      // past 64 reserves at least double that.
      last.reserve(std::min(kChunk, std::max({last.size() + n, 2 * last.capacity(), std::size_t{64}})));
    }
    last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
}

std::vector<std::vector<std::uint8_t>> HeldStreamBytes::take() {
  size_ = 0;
  return std::exchange(chunks_, {});
}

}  // namespace qf::mesh0
