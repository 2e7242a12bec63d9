#pragma once
// Waiting for what another thread or process makes true.

#include <chrono>
#include <thread>

namespace qf::test {

// True once `pred` holds, false when it still does not after `limit`. The
// wait ends as soon as `pred` holds: the limit only keeps a broken run from
// hanging.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qf::test
