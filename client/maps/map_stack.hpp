#pragma once
// Starting the mapping stack: its poller, shared state, hook and thread.

#include "client/maps/stack_shared.hpp"
#include "client/maps/stack_thread.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace qf::client {

// What stack_start hands the tunnel run: the hook (shared with the engine,
// the desktop and the reconciler) and the stack thread to join at teardown.
struct MapStack {
  std::shared_ptr<StackHook> hook;
  std::thread thread;
};

// Starts the thread "qfc-mapstack" serving the interface address/prefix with
// the tunnel's MTU. Error: the system's text (poller or thread). `clock`
// replaces the monotonic clock (tests).
std::expected<MapStack, std::string> stack_start(std::uint32_t address, std::uint8_t prefix_len, std::uint32_t mtu,
                                                 StackClock clock = {});

}  // namespace qf::client
