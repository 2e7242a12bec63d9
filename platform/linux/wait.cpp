/*
 * Waits until one of several handles is readable, using poll over a pollfd array that lives on the
 * stack for up to eight handles and on the heap beyond that. The result names the lowest-indexed
 * handle that reported, or a timeout, or a failure with its system error code.
 */
#include "platform/wait.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace qf::platform {

WaitResult wait_any(std::span<const WaitHandle> handles, std::uint32_t timeout_ms) {
  pollfd stack_fds[8];
  std::vector<pollfd> heap_fds;
  pollfd* fds = stack_fds;
  if (handles.size() > std::size(stack_fds)) {
    heap_fds.resize(handles.size());
    fds = heap_fds.data();
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!handles[i].valid() || handles[i].native() > INT_MAX) return {WaitResult::Kind::Failed, 0, EBADF};
    fds[i] = {static_cast<int>(handles[i].native()), POLLIN, 0};
  }
  int timeout = timeout_ms > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout_ms);
  int n = ::poll(fds, handles.size(), timeout);
  if (n < 0) {
    // A signal that interrupts the wait is reported as a timeout, not as a failure.
    if (errno == EINTR) return {WaitResult::Kind::Timeout, 0, 0};
    return {WaitResult::Kind::Failed, 0, errno};
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (fds[i].revents & POLLNVAL) return {WaitResult::Kind::Failed, i, EBADF};
    if (fds[i].revents != 0) return {WaitResult::Kind::Ready, i, 0};
  }
  return {WaitResult::Kind::Timeout, 0, 0};
}

}  // namespace qf::platform
