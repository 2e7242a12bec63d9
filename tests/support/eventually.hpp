#pragma once
// Waiting for what another thread or process makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace qf::test {

// True once `pred` holds, false when it still does not after `limit`. The
// wait ends as soon as `pred` holds: the limit only keeps a broken run from
// hanging, so it is generous for a slow or busy machine. `pred` is asked
// again every `poll`.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// The same for the namespace tests, whose checks run programs or read files:
// `ok` is asked every 100 ms for up to `seconds`.
inline bool wait_for(const std::function<bool()>& ok, int seconds) {
  return eventually(ok, std::chrono::seconds(seconds), std::chrono::milliseconds(100));
}

}  // namespace qf::test
