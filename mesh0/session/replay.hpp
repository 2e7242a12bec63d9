// Anti-replay window over the last 2048 packet counters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qf::mesh0 {

inline constexpr std::uint64_t kReplayWindowBits = 2048;

enum class ReplayVerdict : std::uint8_t { Accepted = 0, Duplicate = 1, TooOld = 2 };

// Bit d of the bitmap (word d / 64, bit d % 64) stands for counter
// highest - d; bit 0 is set once any counter was accepted.
struct ReplayWindow {
  std::uint64_t highest = 0;
  std::array<std::uint64_t, kReplayWindowBits / 64> bitmap{};
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t too_old = 0;
  bool empty = true;
};

// Checks a counter against the window and records it when accepted.
ReplayVerdict replay_check(ReplayWindow& w, std::uint64_t counter);

}  // namespace qf::mesh0
