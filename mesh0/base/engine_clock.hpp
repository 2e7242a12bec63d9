#pragma once
// The engine's clocks. `Instant` is a monotonic instant; the engine's
// millisecond clock counts whole milliseconds since a process-wide origin
// fixed the first time any code reads it. Every millisecond field of the
// engine holds a value of that clock, and 0 there means never.
//
// Nothing in the engine reads the clock behind the caller's back: a turn
// receives `now` and derives `now_ms` from it, so tests drive time.

#include <chrono>
#include <cstdint>

namespace qf::mesh0 {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

// The process-wide origin of the millisecond clock.
Instant clock_origin();

// Whole milliseconds from the origin to `t` (0 before the origin).
std::uint64_t clock_ms(Instant t);

// The current monotonic instant (the run loop's only clock read).
inline Instant clock_now() { return SteadyClock::now(); }

// Whole milliseconds from `earlier` to `later`, 0 when `later` is earlier.
inline std::uint64_t ms_between(Instant earlier, Instant later) {
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count());
}

// u64 arithmetic that stops at the maximum instead of wrapping.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}
inline void sat_inc(std::uint64_t& c, std::uint64_t by = 1) { c = sat_add(c, by); }
inline void sat_inc32(std::uint32_t& c) {
  if (c != UINT32_MAX) ++c;
}
inline void sat_dec8(std::uint8_t& c) {
  if (c) --c;
}

}  // namespace qf::mesh0
