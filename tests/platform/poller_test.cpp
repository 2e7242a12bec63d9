// The readiness poller over a socket pair: tokens, edge triggering, the
// waker, removal and timeouts.

#include "platform/poller.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qf::platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2] = {-1, -1};
};

std::size_t wait_for(Poller& p, std::chrono::milliseconds t, std::uint64_t* out, std::size_t n = 8) {
  auto r = p.wait(t, std::span(out, n));
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(0);
}

TEST(Poller, ReportsTokensOnEdgesWakesAndTimesOut) {
  auto made = Poller::create();
  ASSERT_TRUE(made.has_value()) << made.error();
  Poller& p = **made;
  Pair s;
  ASSERT_TRUE(p.add(WaitHandle::from_native(s.fd[0]), 7).has_value());
  std::uint64_t tok[8];
  // Writable at once: one report, then silence while nothing changes (the
  // long waits below end at once when their report is due; their limits only
  // keep a broken run from hanging).
  ASSERT_EQ(wait_for(p, 30s, tok), 1u);
  EXPECT_EQ(tok[0], 7u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for(p, 100ms, tok), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  // Data arriving is a new edge.
  ASSERT_EQ(::write(s.fd[1], "x", 1), 1);
  ASSERT_EQ(wait_for(p, 30s, tok), 1u);
  EXPECT_EQ(tok[0], 7u);

  // The waker ends a long wait from another thread with token 0, once.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    p.wake();
  });
  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(p, 60s, tok), 1u);
  EXPECT_EQ(tok[0], 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << "ended by the wake, not the limit";
  waker.join();
  EXPECT_EQ(wait_for(p, 0ms, tok), 0u);

  // A removed socket reports nothing more; removing it twice is an error.
  ASSERT_TRUE(p.remove(WaitHandle::from_native(s.fd[0])).has_value());
  ASSERT_EQ(::write(s.fd[1], "y", 1), 1);
  EXPECT_EQ(wait_for(p, 50ms, tok), 0u);
  EXPECT_FALSE(p.remove(WaitHandle::from_native(s.fd[0])).has_value());
  EXPECT_FALSE(p.add(WaitHandle::from_native(-1), 9).has_value());
}

}  // namespace
}  // namespace qf::platform
