// The stop handle: flag before event, shared by copies, and the event's
// creation error.

#include "client/tunnel/stop_handle.hpp"
#include "client/tunnel/tunnel_args.hpp"
#include "platform/sys_error.hpp"
#include "platform/wait.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

namespace qf::client {
namespace {

TEST(StopHandle, SignalFromAnotherThreadWakesTheWaiter) {
  auto h = stop_handle_new();
  ASSERT_TRUE(h.has_value()) << h.error();
  StopHandle copy = *h;
  EXPECT_FALSE(stop_handle_is_set(copy));
  std::thread stopper([copy] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_handle_signal(copy);
  });
  std::array<platform::WaitHandle, 1> handles{h->wake->wait_handle()};
  auto w = platform::wait_any(handles, 60000);
  bool set_when_woken = stop_handle_is_set(*h);
  stopper.join();
  EXPECT_TRUE(w.ready());
  EXPECT_TRUE(set_when_woken) << "the flag is set before the event";
  stop_handle_signal(*h);
  EXPECT_TRUE(stop_handle_is_set(*h));
}

TEST(StopHandle, WakeAloneIsNoStop) {
  auto h = stop_handle_new();
  ASSERT_TRUE(h.has_value());
  mesh0::wake_event_set(h->wake);  // the mapping stack wakes the engine too
  EXPECT_FALSE(stop_handle_is_set(*h));
  auto other = stop_handle_new();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->wake, h->wake) << "every handle has its own event";
}

TEST(StopHandle, EventCreationFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Under UndefinedBehaviorSanitizer every virtual call is checked against
    // the object's type, and the first check of a type reads its vtable
    // through a pipe, which no descriptor is left for below: the check then
    // fails on a sound object and the child dies before it writes. One error
    // text made here has the check of the formatter's buffer done, and
    // remembered, while descriptors remain.
    EXPECT_NE(platform::sys_error_text(EMFILE).find("os error"), std::string::npos);
    rlimit lim{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    auto h = stop_handle_new();
    std::string text = h ? "ok" : h.error();
    auto n = ::write(fds[1], text.data(), text.size());
    ::_exit(n < 0 ? 2 : 0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  EXPECT_EQ(got.rfind("CreateEvent 失败:", 0), 0u) << got;
  EXPECT_NE(got.find("os error 24"), std::string::npos) << got;
}

TEST(TunnelUpCallback, CalledAtMostOnce) {
  int calls = 0;
  TunnelUpCallback cb([&calls](std::string adapter, std::shared_ptr<StackShared>) -> std::optional<std::thread> {
    ++calls;
    EXPECT_EQ(adapter, "qf0");
    return std::thread([] {});
  });
  ASSERT_TRUE(static_cast<bool>(cb));
  auto t = cb("qf0", nullptr);
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_FALSE(static_cast<bool>(cb));
  EXPECT_FALSE(cb("qf0", nullptr).has_value());
  EXPECT_EQ(calls, 1);
  TunnelUpCallback none;
  EXPECT_FALSE(none("qf0", nullptr).has_value());
}

}  // namespace
}  // namespace qf::client
