#include "platform/event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qf::platform {

// The event is an eventfd: its counter is non-zero (readable) exactly while
// the event is set; reset drains the counter.

std::expected<std::shared_ptr<ManualResetEvent>, int> ManualResetEvent::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  return std::shared_ptr<ManualResetEvent>(new ManualResetEvent(fd));
}

ManualResetEvent::~ManualResetEvent() { ::close(fd_); }

void ManualResetEvent::set() {
  std::uint64_t one = 1;
  // EAGAIN only when the counter is at its maximum, which is set anyway.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void ManualResetEvent::reset() {
  std::uint64_t value;
  [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

bool ManualResetEvent::is_set() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

WaitHandle ManualResetEvent::wait_handle() const { return WaitHandle::from_native(fd_); }

}  // namespace qf::platform
