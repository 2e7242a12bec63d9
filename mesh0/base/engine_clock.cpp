/*
 * The first call to clock_origin fixes the origin; every later call returns that same instant.
 */
#include "mesh0/base/engine_clock.hpp"

namespace qf::mesh0 {

Instant clock_origin() {
  static const Instant origin = SteadyClock::now();
  return origin;
}

std::uint64_t clock_ms(Instant t) { return ms_between(clock_origin(), t); }

}  // namespace qf::mesh0
