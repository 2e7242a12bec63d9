/*
 * Creates the poller, the shared state with its waker and the hook over it, then starts the stack
 * thread with its own copies of the poller, shared state, config and clock.
 */
#include "client/maps/map_stack.hpp"

#include "platform/thread_name.hpp"

#include <system_error>

namespace qf::client {

std::expected<MapStack, std::string> stack_start(std::uint32_t address, std::uint8_t prefix_len, std::uint32_t mtu,
                                                 StackClock clock) {
  auto created = platform::Poller::create();
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<platform::Poller> poller = std::move(*created);
  auto shared = std::make_shared<StackShared>();
  // The waker holds its own reference to the poller, so the poller lives at least as long as the
  // shared state.
  shared->waker = [poller] { poller->wake(); };
  auto hook = std::make_shared<StackHook>(shared);
  StackConfig config{address, prefix_len, mtu};
  try {
    std::thread t([poller, shared, config, clock = std::move(clock)]() mutable {
      platform::set_current_thread_name("qfc-mapstack");
      stack_run(std::move(poller), std::move(shared), config, std::move(clock));
    });
    return MapStack{std::move(hook), std::move(t)};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qf::client
