#pragma once
// How a running tunnel is asked to end: a shared flag plus the engine's wake
// event. Copies share both; the flag is set once and never cleared, so a
// handle serves one run.

#include "mesh0/engine/engine.hpp"

#include <expected>
#include <string>

namespace qf::client {

struct StopHandle {
  mesh0::StopFlag flag;
  mesh0::WakeEvent wake;
};

// A new handle (flag clear, a new wake event), or the event's error text
// ("CreateEvent 失败:{}").
std::expected<StopHandle, std::string> stop_handle_new();

// Sets the flag, then signals the wake event, so that a thread woken by the
// event finds the flag set. Repeating it changes nothing.
void stop_handle_signal(const StopHandle& h);

bool stop_handle_is_set(const StopHandle& h);

}  // namespace qf::client
