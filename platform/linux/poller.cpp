/*
 * Wraps an epoll instance with an eventfd waker registered under token 0, so wake() from another
 * thread makes a blocked wait() return. Callers register handles with their own tokens, and wait
 * copies up to 64 ready tokens into the caller's span. Token 0 stays reserved for the waker.
 */
#include "platform/poller.hpp"

#include "platform/sys_error.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

namespace qf::platform {

std::expected<std::unique_ptr<Poller>, std::string> Poller::create() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return std::unexpected(fmt::format("epoll: {}", sys_error_text(errno)));
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) {
    int err = errno;
    ::close(ep);
    return std::unexpected(fmt::format("eventfd: {}", sys_error_text(err)));
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) < 0) {
    int err = errno;
    ::close(ev);
    ::close(ep);
    return std::unexpected(fmt::format("epoll_ctl: {}", sys_error_text(err)));
  }
  return std::unique_ptr<Poller>(new Poller(ep, ev));
}

Poller::~Poller() {
  ::close(ev_);
  ::close(ep_);
}

std::expected<void, std::string> Poller::add(WaitHandle h, std::uint64_t token) {
  epoll_event e{};
  // Edge-triggered, so a handle reports again only after its readiness changes. Callers must read
  // or write until it would block before relying on the next wait.
  e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  e.data.u64 = token;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, static_cast<int>(h.native()), &e) < 0) {
    return std::unexpected(sys_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> Poller::remove(WaitHandle h) {
  if (::epoll_ctl(ep_, EPOLL_CTL_DEL, static_cast<int>(h.native()), nullptr) < 0) {
    return std::unexpected(sys_error_text(errno));
  }
  return {};
}

void Poller::wake() {
  std::uint64_t one = 1;
  (void)!::write(ev_, &one, sizeof one);
}

std::expected<std::size_t, std::string> Poller::wait(std::chrono::milliseconds timeout,
                                                     std::span<std::uint64_t> tokens) {
  epoll_event events[64];
  // The batch is bounded by the span and by the local array. An empty span returns 0 without
  // waiting.
  int max = static_cast<int>(std::min<std::size_t>(tokens.size(), 64));
  if (max == 0) return 0;
  // Negative timeouts are clamped to 0, so they poll once instead of blocking forever.
  int n = ::epoll_wait(ep_, events, max, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  if (n < 0) {
    // An interrupted wait is reported as zero ready handles, not as an error.
    if (errno == EINTR) return 0;
    return std::unexpected(sys_error_text(errno));
  }
  for (int i = 0; i < n; ++i) {
    tokens[static_cast<std::size_t>(i)] = events[i].data.u64;
    if (events[i].data.u64 == 0) {  // drain the waker so the next wait blocks again
      std::uint64_t v;
      (void)!::read(ev_, &v, sizeof v);
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace qf::platform
