/*
 * Creates and signals stop handles, each a shared atomic flag plus a wake event; the flag is
 * stored before the event is set.
 */
#include "client/tunnel/stop_handle.hpp"

#include <atomic>
#include <memory>

namespace qf::client {

std::expected<StopHandle, std::string> stop_handle_new() {
  auto wake = mesh0::wake_event_new();
  if (!wake) return std::unexpected(wake.error());
  return StopHandle{std::make_shared<std::atomic<bool>>(false), std::move(*wake)};
}

void stop_handle_signal(const StopHandle& h) {
  if (h.flag) h.flag->store(true);
  mesh0::wake_event_set(h.wake);
}

// A handle without a flag reads as not stopped.
bool stop_handle_is_set(const StopHandle& h) { return h.flag && h.flag->load(); }

}  // namespace qf::client
